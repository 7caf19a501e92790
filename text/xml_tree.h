#pragma once
// XmlTree: the program's own small XML document class. It cuts its input at every
// "<", keeps a flat table of elements numbered in post-order (children before their
// parent, from 1), keeps attribute values with their quotes, decodes no entities,
// and answers path queries such as "<#0/<#3/<@2". All texts are GBK.

#include <optional>
#include <string>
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
  XmlTree();
  ~XmlTree();
  XmlTree(const XmlTree& other);
  XmlTree& operator=(const XmlTree& other);
  XmlTree(XmlTree&& other) noexcept;
  XmlTree& operator=(XmlTree&& other) noexcept;

  // A copy of the bytes last given to load; "" after clear or a failed load.
  std::string source_bytes() const;

  // The whole tree as GBK XML after the fixed gb2312 declaration, no indentation,
  // every element with start and end tag; "" for an empty tree or a nameless root.
  std::string to_text() const;

  // Builds the tree from `data`; empty input gives true and an empty tree; false
  // (and an empty tree) when the input does not parse.
  bool load(const std::string& data, bool force_utf8 = false, bool quote_aware_split = false);

  // Empties every field; the tree is then as newly created.
  void clear();

  // -1 for 0 or less, beyond the table or deleted; 0 for the root; 1 for any other node.
  int check_node(int number) const;

  // Deep copy of node `number` (0 = root) into `out`; false and `out` untouched when invalid.
  bool get_node(int number, XmlNode& out) const;

  // Deletes node `number` and its subtree; does nothing for the root or an invalid number.
  void delete_node(int number);

  // Replaces each given field of node `number` (0 = root); nothing for an invalid number.
  void modify_node(int number, std::optional<std::string> name,
                   std::optional<std::string> value = std::nullopt,
                   std::optional<std::vector<XmlAttribute>> attributes = std::nullopt);

  // Appends an empty child to `parent` (0 = root), reusing deleted numbers first in,
  // first out; -1 when the parent is invalid.
  int add_child(int parent);

  // Deep copy of the node that `path` selects into `out`; false and `out` untouched
  // when the path selects nothing (empty path, failed step, beyond the table).
  bool find_node(const std::string& path, XmlNode& out) const;

  // Deep copies of the node table, the deleted list and the root number.
  void export_table(std::vector<XmlNode>& nodes, std::vector<int>& deleted, int& root) const;

  // Clears the tree and takes the given table as it is; nothing is validated.
  void import_table(const std::vector<XmlNode>& nodes, const std::vector<int>& deleted, int root);

  // Name of node `number` (0 = root); "" for an empty tree or an invalid number.
  std::string node_name(int number) const;

  // Number of entries in the node table, deleted nodes included.
  int node_count() const;

 private:
  // TODO(text layer): the six fields (source, nodes, cdata_sections, cdata_marker,
  // root, deleted) and the private steps write_node, mark_deleted, resolve_step,
  // extract_cdata, parse, split_outside_quotes, strip_whitespace, closing_tag_name,
  // parse_tag, make_marker, decode_text, detect_encoding.
};

}  // namespace qqalbum
