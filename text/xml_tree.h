#pragma once
// XmlTree: the program's own small XML document class. It cuts its input at every
// "<", keeps a flat table of elements numbered in post-order (children before their
// parent, from 1), keeps attribute values with their quotes, decodes no entities,
// and answers path queries such as "<#0/<#3/<@2". All texts are GBK.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qqalbum {

// One attribute as written: `value` keeps its quotes (id="5" gives "\"5\"").
struct XmlAttribute {
  std::string name;
  std::string value;
};

// One element of the node table; records handed out by XmlTree are deep copies.
struct XmlNode {
  std::string name;                      // tag name as written, compared byte for byte
  std::string value;                     // text right after the start tag; "" if only whitespace
  std::vector<XmlAttribute> attributes;  // in source order
  std::vector<int> children;             // node numbers of child elements, document order
  int parent = 0;                        // 0 when none was recorded
  int number = 0;                        // the node's own number
};

class XmlTree {
 public:
  // An empty tree: no nodes, no source, root 0.
  XmlTree();
  // Releases everything; no other effect.
  ~XmlTree();
  // Copies every field deeply; the copies never share a node.
  XmlTree(const XmlTree& other);
  // Deep copy, as the copy constructor.
  XmlTree& operator=(const XmlTree& other);
  // Takes the fields of `other`, which may then only be cleared, loaded or destroyed.
  XmlTree(XmlTree&& other) noexcept;
  // As the move constructor.
  XmlTree& operator=(XmlTree&& other) noexcept;

  // A copy of the bytes last given to load; "" after clear or a failed load.
  std::string source_bytes() const;

  // The whole tree as GBK XML after the fixed gb2312 declaration, no indentation,
  // every element with start and end tag, a value holding "<" or ">" in CDATA (split
  // at "]]>"), so that load gives the tree back; "" for an empty tree or a nameless root.
  std::string to_text() const;

  // Appends node `number` with its subtree to `text`; 0 replaces `text` with the
  // declaration and the root (nothing for an empty tree or a nameless root); nothing
  // for an invalid or deleted number. A child listed twice is written twice; a child
  // that is its own ancestor (an imported cycle) is left out. Depth is bounded by
  // memory only.
  void write_node(int number, std::string& text) const;

  // Builds the tree from `data`; empty input gives true and an empty tree; false
  // (and an empty tree) when the input does not parse or its text passes 4 GiB, or when
  // `keep_going` (when given; asked every kKeepGoingPieces pieces) says no meanwhile.
  bool load(const std::string& data, bool force_utf8 = false, bool quote_aware_split = false,
            const std::function<bool()>& keep_going = {});

  // How many pieces (tags) a load reads between two questions to its keep-going test.
  static constexpr std::size_t kKeepGoingPieces = 4096;

  // Empties every field; the tree is then as newly created.
  void clear();

  // True when the last load converted its input from UTF-8 to GBK (a declaration naming
  // utf-8, or force_utf8), so that values differ from the input's bytes; false after
  // clear, a failed load or a load that kept the bytes.
  bool converted() const { return converted_; }

  // -1 for 0 or less, beyond the table or deleted; 0 for the root; 1 for any other node.
  int check_node(int number) const;

  // Deep copy of node `number` (0 = root) into `out`; false and `out` untouched when invalid.
  bool get_node(int number, XmlNode& out) const;

  // Deletes node `number` and its subtree; does nothing for the root or an invalid number.
  void delete_node(int number);

  // Replaces each given field of node `number` (0 = root); nothing for an invalid number
  // or when the tree's texts would pass 4 GiB.
  void modify_node(int number, std::optional<std::string> name,
                   std::optional<std::string> value = std::nullopt,
                   std::optional<std::vector<XmlAttribute>> attributes = std::nullopt);

  // Appends an empty child to `parent` (0 = root), reusing deleted numbers first in,
  // first out; -1 when the parent is invalid or the table can take no more.
  int add_child(int parent);

  // Deep copy of the node that `path` selects into `out`; false and `out` untouched
  // when the path selects nothing (empty path, failed step, beyond the table).
  bool find_node(const std::string& path, XmlNode& out) const;

  // Deep copies of the node table, the deleted list and the root number.
  void export_table(std::vector<XmlNode>& nodes, std::vector<int>& deleted, int& root) const;

  // Clears the tree and takes the given table as it is; nothing is validated. A table
  // whose texts pass 4 GiB leaves the tree empty.
  void import_table(const std::vector<XmlNode>& nodes, const std::vector<int>& deleted, int root);

  // Name of node `number` (0 = root); "" for an empty tree or an invalid number.
  std::string node_name(int number) const;

  // Number of entries in the node table, deleted nodes included.
  int node_count() const;

 private:
  // The table is kept compact: every text lives in one buffer (`text_`) and every node
  // refers to it by offset, and child and attribute lists live in two shared pools.
  // Loading therefore allocates per document, not per node, and a node takes 28 bytes
  // of the table (leaves nothing more); the XmlNode records that callers see are built
  // from this on each read. Offsets and pool positions are 32 bits wide: a tree's texts
  // stay below 4 GiB and each pool below 4 G entries (load fails, edits are not made).

  // A byte range of text_.
  struct TextRef {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  // One attribute, both texts in text_. A list in attributes_ starts with a head entry
  // whose name.offset is the list's length.
  struct Attribute {
    TextRef name;
    TextRef value;
  };
  // One element of the node table. Its number is its position + 1, unless an imported
  // table said otherwise (numbers_). A list in children_ starts with two head entries,
  // its capacity and its length; the entries follow, and the range is this node's alone.
  struct Node {
    TextRef name;
    TextRef value;
    std::uint32_t attributes = 0;  // 1 + position of the list's head in attributes_; 0: none
    std::uint32_t children = 0;    // 1 + position of the list's head in children_; 0: none
    int parent = 0;
  };

  std::string_view view(TextRef ref) const { return {text_.data() + ref.offset, ref.length}; }
  TextRef append_text(std::string_view bytes);           // copies `bytes` to the end of text_
  TextRef ref_of(std::string_view bytes) const;          // a view into text_, cut at a zero byte
  void copy_out(std::size_t index, XmlNode& out) const;  // the node at table position `index`

  // The node's lists in the pools (empty spans for none).
  std::span<const int> child_list(const Node& node) const;
  std::span<const Attribute> attribute_list(const Node& node) const;
  // Appends a list of `count` entries (capacity `capacity`) to children_ and returns
  // the value for Node::children; the entries are left for the caller to fill.
  std::uint32_t new_child_list(std::uint32_t count, std::uint32_t capacity);
  // Appends the attributes to attributes_ as one list; the value for Node::attributes.
  std::uint32_t new_attribute_list(const std::vector<XmlAttribute>& attributes);
  // The number of the node at table position `index`.
  int number_at(std::size_t index) const {
    return numbers_.empty() ? static_cast<int>(index) + 1 : numbers_[index];
  }

  // The node at `number` (0 = root) when get_node would succeed; nullptr otherwise.
  const Node* valid_node(int number) const;

  // Lists `number` and its whole subtree in `deleted_`, pre-order, without recursion;
  // a number already listed or beyond the table is not descended into.
  void mark_deleted(int number);

  // One path step from `position` (-1 before the first step); -1 when it fails.
  int resolve_step(int position, std::string_view step) const;

  // Replaces each CDATA section of `work` by "<marker>,k." into `replaced` in one pass,
  // sets cdata_marker_ and puts views of the contents into `parts`; sections back to
  // back share one placeholder, whose parts end at its entry of `part_ends`. `replaced`
  // stays empty when there is none. An unterminated section stays in place. Returns the
  // number of placeholders.
  int extract_cdata(std::string_view work, std::string& replaced,
                    std::vector<std::string_view>& parts, std::vector<std::size_t>& part_ends);

  // Builds the table from text_[0, length), whose count of "<" is at most `pieces`;
  // false (and a cleared tree) when it does not parse or `keep_going` said no.
  bool parse(std::size_t length, bool quote_aware_split, std::size_t pieces,
             const std::function<bool()>& keep_going);

  // The next piece of `data` from `pos`, cut at `separator` (outside double quotes when
  // `quote_aware`); false once the data is used up. Pieces are views into `data`.
  static bool split_outside_quotes(std::string_view data, char separator, bool quote_aware,
                                   std::size_t& pos, std::string_view& piece);

  // True when `bytes` with every space, tab, CR and LF removed equals `expected`.
  static bool strip_whitespace(std::string_view bytes, std::string_view expected);

  // True when the name of a closing piece (the piece without whitespace, "/" and ">"
  // bytes, so text after the tag becomes part of it) equals `expected`.
  static bool closing_tag_name(std::string_view piece, std::string_view expected);

  // Fills `node` from a start or self-closing piece (a view into text_) whose last ">"
  // is at `gt`; false for an attribute token without "=".
  bool parse_tag(std::string_view piece, std::size_t gt, Node& node, bool has_content);

  // "@" and `letters` random capitals that do not occur in `data`; "" after 100 tries.
  static std::string make_marker(std::string_view data, int letters = 5);

  // `bytes` (a view into text_) as text, or the whole CDATA content when they hold a
  // valid placeholder.
  TextRef decode_text(std::string_view bytes) const;

  // When the declaration names "utf-8" (or any name but "gb2312" with `force_utf8`),
  // `converted` receives `work` in GBK and the result is true; otherwise false.
  static bool detect_encoding(std::string_view work, bool force_utf8, std::string& converted);

  std::string source_;                   // bytes last given to load
  std::vector<Node> nodes_;              // entry n-1 is node n
  std::vector<int> numbers_;             // each node's number; empty when it is position + 1
  std::vector<TextRef> cdata_sections_;  // entry k-1 belongs to placeholder k
  std::string cdata_marker_;             // "@" + 5 capitals of the last load
  int root_ = 0;                         // 0: empty tree
  // Deleted numbers in the order they were deleted; entries before deleted_head_ have
  // been reused by add_child already (first in, first out without shifting).
  std::vector<int> deleted_;
  std::size_t deleted_head_ = 0;
  // How often each node's number is listed in the live part of deleted_, so that
  // check_node need not search the list; empty until the first deletion.
  std::vector<int> deleted_count_;
  std::string text_;                   // the parsed text, CDATA contents, edited texts
  std::vector<int> children_;          // child lists, each after its capacity and length
  std::vector<Attribute> attributes_;  // attribute lists, each after a head with its length
  bool work_has_zero_ = false;         // while a load parses: its text holds a zero byte
  bool converted_ = false;             // the last load converted from UTF-8
};

}  // namespace qqalbum
