#include "text/xml_tree.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <random>
#include <utility>

#include "text/byte_scan.h"
#include "text/encoding.h"

namespace qqalbum {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>";
constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// Texts are addressed with 32-bit offsets and lists with 32-bit positions (plus one).
constexpr std::size_t kMaxText = UINT32_MAX;
constexpr std::size_t kMaxPool = UINT32_MAX - 1;

bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where bytes become text, the text ends at the first zero byte.
std::string_view up_to_zero(std::string_view bytes) {
  const auto zero = bytes.find('\0');
  return zero == std::string_view::npos ? bytes : bytes.substr(0, zero);
}

// A decimal number as the path and placeholder texts write it: an optional sign and
// the digits that follow; anything else reads as 0; saturates instead of overflowing.
int read_number(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = static_cast<std::int64_t>(INT_MAX) + 1;
  }
  if (negative) return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// First "encoding" in `text`, in any letter case.
std::size_t find_encoding_word(std::string_view text) {
  constexpr std::string_view word = "encoding";
  if (text.size() < word.size()) return std::string_view::npos;
  const std::size_t last = text.size() - word.size();
  for (std::size_t i = 0; i <= last; ++i) {
    // (c | 0x20) equals a lower-case letter only for that letter in either case.
    if ((text[i] | 0x20) != 'e') continue;
    std::size_t k = 1;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return i;
  }
  return std::string_view::npos;
}

// work.find("<![CDATA[", from), found through its rarer tail: "<" stands every few
// bytes of a document, "!" seldom.
std::size_t find_cdata_open(std::string_view work, std::size_t from) {
  const std::string_view tail = kCdataOpen.substr(1);
  std::size_t at = work.find(tail, from + 1);
  while (at != std::string_view::npos && work[at - 1] != '<') at = work.find(tail, at + 1);
  return at == std::string_view::npos ? at : at - 1;
}

// bytes.find(needle) for a non-empty needle; short texts (most values) are searched
// here rather than through a library call.
std::size_t find_text(std::string_view bytes, std::string_view needle) {
  if (bytes.size() >= 64) return bytes.find(needle);
  if (bytes.size() < needle.size()) return std::string_view::npos;
  const std::size_t last = bytes.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (bytes[i] == needle[0] && bytes.substr(i, needle.size()) == needle) return i;
  }
  return std::string_view::npos;
}

}  // namespace

XmlTree::XmlTree() = default;
XmlTree::~XmlTree() = default;
XmlTree::XmlTree(const XmlTree& other) = default;
XmlTree& XmlTree::operator=(const XmlTree& other) = default;
XmlTree::XmlTree(XmlTree&& other) noexcept = default;
XmlTree& XmlTree::operator=(XmlTree&& other) noexcept = default;

std::string XmlTree::source_bytes() const {
  return source_;
}

// ---- loading -------------------------------------------------------------------

bool XmlTree::load(const std::string& data, bool force_utf8, bool quote_aware_split,
                   const std::function<bool()>& keep_going) {
  clear();
  source_ = data;
  // The working text is a view: it is copied once, into text_, after the encoding
  // step and the CDATA step had their say.
  std::string_view work = data;
  std::string converted;
  const bool from_utf8 = detect_encoding(work, force_utf8, converted);
  if (from_utf8) work = converted;
  // Names and values are cut at a zero byte; most inputs have none, and then no value
  // needs to be searched for one. The same pass counts the "<" for the table's size.
  const TextCounts counts = count_text(work);
  work_has_zero_ = counts.has_zero;

  std::string replaced;
  std::vector<std::string_view> parts;  // section contents, views into `work`
  std::vector<std::size_t> part_ends;   // per placeholder, the end of its parts
  if (extract_cdata(work, replaced, parts, part_ends) > 0) {
    text_ = std::move(replaced);
  } else if (work.data() == converted.data()) {
    text_ = std::move(converted);
  } else {
    text_.assign(work);
  }
  // The section contents follow the parsed text in the same buffer; the sections of
  // one placeholder are joined there.
  const std::size_t parsed_length = text_.size();
  std::size_t total = 0;
  for (const auto part : parts) total += part.size();
  text_.reserve(parsed_length + total);
  cdata_sections_.reserve(part_ends.size());
  if (parsed_length + total > kMaxText) {
    clear();
    return false;
  }
  std::size_t part = 0;
  for (const std::size_t end : part_ends) {
    TextRef section{static_cast<std::uint32_t>(text_.size()), 0};
    for (; part < end; ++part) section.length += append_text(parts[part]).length;
    cdata_sections_.push_back(section);
  }

  const bool parsed = parse(parsed_length, quote_aware_split, counts.less_than, keep_going);
  work_has_zero_ = false;
  converted_ = parsed && from_utf8;
  return parsed;
}

void XmlTree::clear() {
  converted_ = false;
  source_.clear();
  nodes_.clear();
  cdata_sections_.clear();
  cdata_marker_.clear();
  numbers_.clear();
  root_ = 0;
  deleted_.clear();
  deleted_head_ = 0;
  deleted_count_.clear();
  text_.clear();
  children_.clear();
  attributes_.clear();
}

// The callers make sure that text_ stays within kMaxText.
XmlTree::TextRef XmlTree::append_text(std::string_view bytes) {
  const TextRef ref{static_cast<std::uint32_t>(text_.size()),
                    static_cast<std::uint32_t>(bytes.size())};
  text_.append(bytes);
  return ref;
}

XmlTree::TextRef XmlTree::ref_of(std::string_view bytes) const {
  if (work_has_zero_) bytes = up_to_zero(bytes);
  return {static_cast<std::uint32_t>(bytes.data() - text_.data()),
          static_cast<std::uint32_t>(bytes.size())};
}

std::span<const int> XmlTree::child_list(const Node& node) const {
  if (node.children == 0) return {};
  const std::size_t head = node.children - 1;
  return {children_.data() + head + 2, static_cast<std::size_t>(children_[head + 1])};
}

std::span<const XmlTree::Attribute> XmlTree::attribute_list(const Node& node) const {
  if (node.attributes == 0) return {};
  const std::size_t head = node.attributes - 1;
  return {attributes_.data() + head + 1, attributes_[head].name.offset};
}

std::uint32_t XmlTree::new_child_list(std::uint32_t count, std::uint32_t capacity) {
  const std::size_t head = children_.size();
  children_.resize(head + 2 + capacity);
  children_[head] = static_cast<int>(capacity);
  children_[head + 1] = static_cast<int>(count);
  return static_cast<std::uint32_t>(head + 1);
}

std::uint32_t XmlTree::new_attribute_list(const std::vector<XmlAttribute>& attributes) {
  if (attributes.empty()) return 0;
  const std::size_t head = attributes_.size();
  attributes_.push_back({{static_cast<std::uint32_t>(attributes.size()), 0}, {}});
  for (const auto& attribute : attributes) {
    const TextRef name = append_text(attribute.name);
    attributes_.push_back({name, append_text(attribute.value)});
  }
  return static_cast<std::uint32_t>(head + 1);
}

bool XmlTree::detect_encoding(std::string_view work, bool force_utf8, std::string& converted) {
  // The declaration is read from the text, which ends at the first zero byte: a match
  // counts only when no zero byte comes before its end.
  std::string name;
  const std::size_t at = find_encoding_word(work);
  if (at != std::string_view::npos) {
    const std::size_t after = at + 8;
    const std::size_t close = work.find("?>", after);
    if (close != std::string_view::npos &&
        work.substr(0, close + 2).find('\0') == std::string_view::npos) {
      name = std::string(work.substr(after, close - after));
    }
  }
  std::erase_if(name, [](char c) { return c == '=' || c == '"'; });
  const auto first = name.find_first_not_of(' ');
  name =
      first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(' ') - first + 1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  if (name == "gb2312") return false;
  if (name != "utf-8" && !force_utf8) return false;
  converted = utf8_to_ansi(work);
  return true;
}

std::string XmlTree::make_marker(std::string_view data, int letters) {
  // Local generator seeded from the clock: no generator state outlives the call.
  std::mt19937 generator(
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> letter(0, 25);
  std::string marker;
  for (int attempt = 0; attempt < 100; ++attempt) {
    marker.assign(1, '@');
    for (int i = 0; i < letters; ++i) marker.push_back(static_cast<char>('A' + letter(generator)));
    if (data.find(marker) == std::string_view::npos) return marker;
  }
  return "";
}

int XmlTree::extract_cdata(std::string_view work, std::string& replaced,
                           std::vector<std::string_view>& parts,
                           std::vector<std::size_t>& part_ends) {
  cdata_marker_ = make_marker(work);
  // Without a marker the sections stay in place rather than turn into placeholders
  // that nothing could tell apart from text.
  if (cdata_marker_.empty()) return 0;

  // First find the sections, so that `replaced` can be sized once for the text and,
  // after it, the contents that load appends. A section that starts right where the
  // one before it ended joins it: that is how a content holding "]]>" is written.
  std::vector<std::size_t> begins;  // of each placeholder's sections in `work`
  std::vector<std::size_t> ends;
  std::size_t contents = 0;
  for (std::size_t open = find_cdata_open(work, 0); open != std::string_view::npos;) {
    const std::size_t content = open + kCdataOpen.size();
    const std::size_t close = work.find(kCdataClose, content);
    if (close == std::string_view::npos) break;  // unterminated: left as it stands
    parts.push_back(work.substr(content, close - content));
    contents += parts.back().size();
    if (!ends.empty() && ends.back() == open) {
      part_ends.back() = parts.size();
      ends.back() = close + kCdataClose.size();
    } else {
      begins.push_back(open);
      ends.push_back(close + kCdataClose.size());
      part_ends.push_back(parts.size());
    }
    open = find_cdata_open(work, close + kCdataClose.size());
  }
  if (begins.empty()) return 0;

  // The placeholder "<marker>,k." takes the place of the sections and their wrappers.
  std::size_t size = work.size();
  for (std::size_t k = 0; k < begins.size(); ++k) {
    size -= ends[k] - begins[k];
    size += cdata_marker_.size() + std::to_string(k + 1).size() + 2;
  }
  replaced.reserve(size + contents);  // load appends the contents after the text
  std::size_t copied = 0;
  for (std::size_t k = 0; k < begins.size(); ++k) {
    replaced.append(work.substr(copied, begins[k] - copied));
    replaced += cdata_marker_;
    replaced += ',';
    replaced += std::to_string(k + 1);
    replaced += '.';
    copied = ends[k];
  }
  replaced.append(work.substr(copied));
  return static_cast<int>(begins.size());
}

bool XmlTree::split_outside_quotes(std::string_view data, char separator, bool quote_aware,
                                   std::size_t& pos, std::string_view& piece) {
  if (pos > data.size()) return false;
  std::size_t end = std::string_view::npos;
  if (!quote_aware) {
    end = data.find(separator, pos);
  } else {
    // A piece ends only outside quotes, so every piece starts with the flag off.
    bool inside = false;
    for (std::size_t i = pos; i < data.size(); ++i) {
      if (data[i] == '"') {
        inside = !inside;
      } else if (data[i] == separator && !inside) {
        end = i;
        break;
      }
    }
  }
  if (end == std::string_view::npos) {
    piece = data.substr(pos);
    pos = std::string_view::npos;
  } else {
    piece = data.substr(pos, end - pos);
    pos = end + 1;
  }
  return true;
}

bool XmlTree::strip_whitespace(std::string_view bytes, std::string_view expected) {
  std::size_t matched = 0;
  for (const char c : bytes) {
    if (is_space_byte(c)) continue;
    if (matched == expected.size() || expected[matched] != c) return false;
    ++matched;
  }
  return matched == expected.size();
}

bool XmlTree::closing_tag_name(std::string_view piece, std::string_view expected) {
  std::size_t matched = 0;
  for (const char c : piece) {
    if (is_space_byte(c) || c == '/' || c == '>') continue;
    if (c == '\0') break;  // the name is text: it ends at a zero byte
    if (matched == expected.size() || expected[matched] != c) return false;
    ++matched;
  }
  return matched == expected.size();
}

XmlTree::TextRef XmlTree::decode_text(std::string_view bytes) const {
  if (cdata_sections_.empty()) return ref_of(bytes);
  const std::size_t at = find_text(bytes, cdata_marker_);
  if (at == std::string_view::npos) return ref_of(bytes);
  const std::size_t digits = at + cdata_marker_.size() + 1;  // after the ","
  const std::size_t dot = bytes.find('.', at);
  std::string_view number;
  if (digits < bytes.size()) {
    number =
        bytes.substr(digits, dot == std::string_view::npos || dot < digits ? std::string_view::npos
                                                                           : dot - digits);
  }
  const int k = read_number(number);
  if (k >= 1 && static_cast<std::size_t>(k) <= cdata_sections_.size()) {
    return ref_of(view(cdata_sections_[static_cast<std::size_t>(k) - 1]));
  }
  return ref_of(bytes);
}

bool XmlTree::parse_tag(std::string_view piece, std::size_t gt, Node& node, bool has_content) {
  node = Node{};
  std::size_t head = 0;  // of the attribute list, pushed with the first attribute

  std::string_view tag = piece.substr(0, gt);
  if (!has_content && !tag.empty()) tag.remove_suffix(1);  // the "/" of "/>"

  // Tokens are cut at spaces outside double quotes. The first raw token is the name;
  // every clean token (not blank, not a lone "/") after the first clean one is an
  // attribute.
  int raw = 0;
  int clean = 0;
  auto take = [&](std::string_view token) {
    if (raw++ == 0) node.name = ref_of(token);
    if (strip_whitespace(token, "") || strip_whitespace(token, "/")) return true;
    if (clean++ == 0) return true;
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos) return false;
    if (node.attributes == 0) {
      head = attributes_.size();
      attributes_.emplace_back();
      node.attributes = static_cast<std::uint32_t>(head + 1);
    }
    attributes_.push_back({ref_of(token.substr(0, eq)), ref_of(token.substr(eq + 1))});
    ++attributes_[head].name.offset;
    return true;
  };
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (tag[i] == '"') {
      inside = !inside;
    } else if (tag[i] == ' ' && !inside) {
      if (!take(tag.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  if (!take(tag.substr(start))) return false;
  if (attributes_.size() > kMaxPool) return false;

  if (has_content) node.value = decode_text(piece.substr(gt + 1));
  return true;
}

bool XmlTree::parse(std::size_t length, bool quote_aware_split, std::size_t pieces,
                    const std::function<bool()>& keep_going) {
  const std::string_view work(text_.data(), length);
  // Every element takes a piece of its own, every child list two heads and an entry per
  // child: reserved once for the most there can be, never moved while it fills. Pages
  // that stay unused are never touched, so they cost address space, not memory.
  const std::size_t most = pieces + 1;  // the text before the first "<" is a piece too
  nodes_.reserve(most);
  children_.reserve(std::min(2 * most, kMaxPool));

  // open[0] is the document pseudo-element that collects the top-level elements; it is
  // never closed or stored, so its name is never compared.
  std::vector<Node> open(1);
  // The children of every open element, stacked one after another; an element's list
  // moves to the pool when it closes.
  std::vector<int> pending_children;
  pending_children.reserve(most);
  std::vector<std::size_t> children_start{0};
  int closed = 0;
  auto fail = [&] {
    clear();
    return false;
  };

  std::size_t pos = 0;
  std::string_view piece;
  // A reply of tens of millions of tags takes seconds: a run that is stopped meanwhile
  // (the list threads' loads) must not wait for the rest.
  std::size_t until_asked = kKeepGoingPieces;
  while (true) {
    if (--until_asked == 0) {
      until_asked = kKeepGoingPieces;
      if (keep_going && !keep_going()) return fail();
    }
    std::size_t gt = std::string_view::npos;  // the piece's last ">"
    if (quote_aware_split) {
      if (!split_outside_quotes(work, '<', true, pos, piece)) break;
      gt = piece.rfind('>');
    } else {
      // As split_outside_quotes, with the last ">" found in the same scan.
      if (pos > work.size()) break;
      const PieceBounds bounds = find_piece(work, pos);
      const std::size_t end = bounds.end == std::string_view::npos ? work.size() : bounds.end;
      piece = work.substr(pos, end - pos);
      if (bounds.last_gt != std::string_view::npos) gt = bounds.last_gt - pos;
      pos = bounds.end == std::string_view::npos ? std::string_view::npos : end + 1;
    }
    if (strip_whitespace(piece, "") || piece[0] == '?' || piece[0] == '!') continue;
    if (gt == std::string_view::npos) return fail();
    const bool closing = piece[0] == '/';
    const bool self_closing = gt > 0 && piece[gt - 1] == '/';

    if (closing) {
      // Only the document pseudo-element is open: a stray closing tag.
      if (self_closing || open.size() == 1) return fail();
      Node& node = open.back();
      if (!closing_tag_name(piece, view(node.name))) return fail();
      ++closed;
      const std::size_t first = children_start.back();
      children_start.pop_back();
      const std::size_t count = pending_children.size() - first;
      if (count > 0) {
        if (children_.size() + 2 + count > kMaxPool) return fail();
        const auto count32 = static_cast<std::uint32_t>(count);
        node.children = new_child_list(count32, count32);
        int* entries = children_.data() + node.children + 1;
        for (std::size_t i = 0; i < count; ++i) {
          const int child = pending_children[first + i];
          entries[i] = child;
          nodes_[static_cast<std::size_t>(child) - 1].parent = closed;
        }
      }
      pending_children.resize(first);
      pending_children.push_back(closed);  // a child of the element below
      if (strip_whitespace(view(node.value), "")) node.value = TextRef{};
      nodes_.push_back(node);
      open.pop_back();
    } else if (self_closing) {
      // Built in its place in the table; a failure clears the table anyway.
      Node& node = nodes_.emplace_back();
      if (!parse_tag(piece, gt, node, false)) return fail();
      ++closed;
      pending_children.push_back(closed);
    } else {
      if (!parse_tag(piece, gt, open.emplace_back(), true)) return fail();
      children_start.push_back(pending_children.size());
    }
  }
  // Elements still open are dropped; what closed inside them keeps parent 0.
  root_ = closed;
  return true;
}

// ---- reads ---------------------------------------------------------------------

void XmlTree::copy_out(std::size_t index, XmlNode& out) const {
  const Node& node = nodes_[index];
  out.name.assign(view(node.name));
  out.value.assign(view(node.value));
  const auto attributes = attribute_list(node);
  out.attributes.resize(attributes.size());
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    out.attributes[i].name.assign(view(attributes[i].name));
    out.attributes[i].value.assign(view(attributes[i].value));
  }
  const auto children = child_list(node);
  out.children.assign(children.begin(), children.end());
  out.parent = node.parent;
  out.number = number_at(index);
}

int XmlTree::check_node(int number) const {
  if (number <= 0 || static_cast<std::size_t>(number) > nodes_.size()) return -1;
  if (!deleted_count_.empty() && deleted_count_[static_cast<std::size_t>(number) - 1] > 0) {
    return -1;
  }
  return number == root_ ? 0 : 1;
}

const XmlTree::Node* XmlTree::valid_node(int number) const {
  const int n = number == 0 ? root_ : number;
  if (check_node(n) == -1) return nullptr;
  return &nodes_[static_cast<std::size_t>(n) - 1];
}

bool XmlTree::get_node(int number, XmlNode& out) const {
  const Node* node = valid_node(number);
  if (node == nullptr) return false;
  copy_out(static_cast<std::size_t>(node - nodes_.data()), out);
  return true;
}

std::string XmlTree::node_name(int number) const {
  if (root_ == 0) return "";
  const Node* node = valid_node(number);
  return node == nullptr ? "" : std::string(view(node->name));
}

int XmlTree::node_count() const {
  return static_cast<int>(nodes_.size());
}

int XmlTree::resolve_step(int position, std::string_view step) const {
  const Node* current = nullptr;
  if (position >= 0) {
    current = valid_node(position);
    if (current == nullptr) return -1;
  }

  if (!step.empty() && step[0] == '<') {
    if (step.size() < 2 || (step[1] != '#' && step[1] != '@')) return -1;
    const int n = read_number(step.substr(2));
    if (step[1] == '#') {
      if (n == 0) return step == "<#0" ? 0 : -1;
      return n < 0 ? -1 : n;
    }
    if (current == nullptr) return n == 1 ? 0 : -1;
    const auto children = child_list(*current);
    if (n < 1 || static_cast<std::size_t>(n) > children.size()) return -1;
    return children[static_cast<std::size_t>(n) - 1];
  }

  if (current == nullptr) {
    if (root_ <= 0 || static_cast<std::size_t>(root_) > nodes_.size()) return -1;
    return view(nodes_[static_cast<std::size_t>(root_) - 1].name) == step ? 0 : -1;
  }
  for (const int child : child_list(*current)) {
    if (child <= 0 || static_cast<std::size_t>(child) > nodes_.size()) continue;
    const auto index = static_cast<std::size_t>(child) - 1;
    if (view(nodes_[index].name) == step) return number_at(index);
  }
  return -1;
}

bool XmlTree::find_node(const std::string& path, XmlNode& out) const {
  if (path.empty()) return false;
  const std::string_view steps = path;
  int position = -1;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = steps.find('/', start);
    const std::string_view step = steps.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    position = resolve_step(position, step);
    if (position < 0) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The final entry is taken as it stands: a number reached by "<#n" is not checked
  // against the deleted list.
  const int number = position == 0 ? root_ : position;
  if (number <= 0 || static_cast<std::size_t>(number) > nodes_.size()) return false;
  copy_out(static_cast<std::size_t>(number) - 1, out);
  return true;
}

// ---- editing -------------------------------------------------------------------

int XmlTree::add_child(int parent) {
  const int p = parent == 0 ? root_ : parent;
  if (check_node(p) == -1) return -1;

  // Room in the parent's list first, so that a full pool changes nothing: a full list
  // moves to the end of the pool with twice the room.
  {
    Node& owner = nodes_[static_cast<std::size_t>(p) - 1];
    std::size_t count = 0;
    std::size_t capacity = 0;
    if (owner.children != 0) {
      capacity = static_cast<std::size_t>(children_[owner.children - 1]);
      count = static_cast<std::size_t>(children_[owner.children]);
    }
    if (count == capacity) {
      const std::size_t grown = std::max<std::size_t>(4, 2 * capacity);
      if (children_.size() + 2 + grown > kMaxPool) return -1;
      const std::size_t old_first = owner.children + 1;  // unused when there is no list
      const std::uint32_t list =
          new_child_list(static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(grown));
      std::copy_n(children_.begin() + static_cast<std::ptrdiff_t>(old_first), count,
                  children_.begin() + list + 1);
      owner.children = list;
    }
  }

  int n = 0;
  while (n == 0 && deleted_head_ < deleted_.size()) {
    const int candidate = deleted_[deleted_head_++];
    // An imported list may name numbers beyond the table; those cannot be reused.
    if (candidate >= 1 && static_cast<std::size_t>(candidate) <= nodes_.size()) {
      --deleted_count_[static_cast<std::size_t>(candidate) - 1];
      n = candidate;
    }
  }
  if (deleted_head_ > 64 && deleted_head_ * 2 > deleted_.size()) {
    deleted_.erase(deleted_.begin(), deleted_.begin() + static_cast<std::ptrdiff_t>(deleted_head_));
    deleted_head_ = 0;
  }

  if (n > 0) {
    // The node keeps its own range of the child pool; only its contents go.
    Node& node = nodes_[static_cast<std::size_t>(n) - 1];
    node.name = TextRef{};
    node.value = TextRef{};
    node.attributes = 0;
    if (node.children != 0) children_[node.children] = 0;
    node.parent = p;
  } else {
    if (nodes_.size() >= static_cast<std::size_t>(INT_MAX)) return -1;  // no number left
    n = static_cast<int>(nodes_.size()) + 1;
    Node node;
    node.parent = p;
    nodes_.push_back(node);
    if (!numbers_.empty()) numbers_.push_back(n);
    if (!deleted_count_.empty()) deleted_count_.push_back(0);
  }

  const std::size_t length_at = nodes_[static_cast<std::size_t>(p) - 1].children;
  const auto length = static_cast<std::size_t>(children_[length_at]++);
  children_[length_at + 1 + length] = n;
  return n;
}

void XmlTree::delete_node(int number) {
  if (check_node(number) != 1) return;
  const int parent = nodes_[static_cast<std::size_t>(number) - 1].parent;
  if (parent >= 1 && static_cast<std::size_t>(parent) <= nodes_.size()) {
    const std::uint32_t list = nodes_[static_cast<std::size_t>(parent) - 1].children;
    if (list != 0) {
      int* const first = children_.data() + list + 1;
      int* const last = first + children_[list];
      int* const it = std::find(first, last, number);
      if (it != last) {
        std::copy(it + 1, last, it);
        --children_[list];
      }
    }
  }
  mark_deleted(number);
}

void XmlTree::mark_deleted(int number) {
  if (deleted_count_.empty()) deleted_count_.assign(nodes_.size(), 0);
  std::vector<int> pending{number};
  while (!pending.empty()) {
    const int n = pending.back();
    pending.pop_back();
    if (n <= 0 || static_cast<std::size_t>(n) > nodes_.size()) continue;
    // Already listed: an imported table may hold a cycle; never walk it twice.
    if (deleted_count_[static_cast<std::size_t>(n) - 1] > 0) continue;
    deleted_.push_back(n);
    ++deleted_count_[static_cast<std::size_t>(n) - 1];
    // Reversed onto the stack so that the first child comes off first (pre-order).
    const auto children = child_list(nodes_[static_cast<std::size_t>(n) - 1]);
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

void XmlTree::modify_node(int number, std::optional<std::string> name,
                          std::optional<std::string> value,
                          std::optional<std::vector<XmlAttribute>> attributes) {
  const int n = number == 0 ? root_ : number;
  if (check_node(n) == -1) return;
  std::size_t added = (name ? name->size() : 0) + (value ? value->size() : 0);
  if (attributes) {
    for (const auto& attribute : *attributes)
      added += attribute.name.size() + attribute.value.size();
    if (attributes_.size() + 1 + attributes->size() > kMaxPool) return;
  }
  if (text_.size() + added > kMaxText) return;
  Node& node = nodes_[static_cast<std::size_t>(n) - 1];
  // Replaced texts stay in text_ unused; edits are rare and the tree is short-lived.
  if (name) node.name = append_text(*name);
  if (value) node.value = append_text(*value);
  if (attributes) node.attributes = new_attribute_list(*attributes);
}

void XmlTree::export_table(std::vector<XmlNode>& nodes, std::vector<int>& deleted,
                           int& root) const {
  nodes.resize(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) copy_out(i, nodes[i]);
  deleted.assign(deleted_.begin() + static_cast<std::ptrdiff_t>(deleted_head_), deleted_.end());
  root = root_;
}

void XmlTree::import_table(const std::vector<XmlNode>& nodes, const std::vector<int>& deleted,
                           int root) {
  clear();
  std::size_t text = 0;
  std::size_t attribute_entries = 0;
  std::size_t child_entries = 0;
  bool numbered_by_position = true;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const XmlNode& record = nodes[i];
    text += record.name.size() + record.value.size();
    for (const auto& attribute : record.attributes) {
      text += attribute.name.size() + attribute.value.size();
    }
    if (!record.attributes.empty()) attribute_entries += 1 + record.attributes.size();
    if (!record.children.empty()) child_entries += 2 + record.children.size();
    numbered_by_position = numbered_by_position && record.number == static_cast<int>(i) + 1;
  }
  // Beyond what 32-bit offsets reach the tree stays empty.
  if (text > kMaxText || attribute_entries > kMaxPool || child_entries > kMaxPool ||
      nodes.size() > static_cast<std::size_t>(INT_MAX)) {
    return;
  }
  text_.reserve(text);
  attributes_.reserve(attribute_entries);
  children_.reserve(child_entries);
  nodes_.reserve(nodes.size());
  for (const XmlNode& record : nodes) {
    Node node;
    node.name = append_text(record.name);
    node.value = append_text(record.value);
    node.attributes = new_attribute_list(record.attributes);
    if (!record.children.empty()) {
      const auto count = static_cast<std::uint32_t>(record.children.size());
      node.children = new_child_list(count, count);
      std::copy(record.children.begin(), record.children.end(),
                children_.begin() + node.children + 1);
    }
    node.parent = record.parent;
    nodes_.push_back(node);
  }
  if (!numbered_by_position) {
    numbers_.reserve(nodes.size());
    for (const XmlNode& record : nodes) numbers_.push_back(record.number);
  }
  deleted_ = deleted;
  root_ = root;
  if (!deleted_.empty()) deleted_count_.assign(nodes_.size(), 0);
  for (const int n : deleted_) {
    if (n >= 1 && static_cast<std::size_t>(n) <= nodes_.size()) {
      ++deleted_count_[static_cast<std::size_t>(n) - 1];
    }
  }
}

// ---- serializer ----------------------------------------------------------------

std::string XmlTree::to_text() const {
  std::string text;
  write_node(0, text);
  return text;
}

void XmlTree::write_node(int number, std::string& text) const {
  if (number == 0) {
    const Node* root = root_ == 0 ? nullptr : valid_node(0);
    if (root == nullptr || root->name.length == 0) return;
    text.assign(kDeclaration);
  }
  const Node* top = valid_node(number);
  if (top == nullptr) return;

  auto write_start = [&](const Node& node) {
    text += '<';
    text += view(node.name);
    for (const Attribute& attribute : attribute_list(node)) {
      text += ' ';
      text += view(attribute.name);
      text += '=';
      text += view(attribute.value);
    }
    text += '>';
    // A value with "<" or ">" goes into a CDATA section: bare, a "<" would start a tag
    // and a ">" would end the start tag on reload. A "]]>" inside it would close the
    // section, so it is cut after its "]]" into sections back to back, which the
    // parser joins again.
    const std::string_view value = view(node.value);
    if (value.find_first_of("<>") == std::string_view::npos) {
      text += value;
      return;
    }
    text += kCdataOpen;
    std::size_t from = 0;
    for (std::size_t at = value.find(kCdataClose); at != std::string_view::npos;
         at = value.find(kCdataClose, from)) {
      text += value.substr(from, at + 2 - from);
      text += kCdataClose;
      text += kCdataOpen;
      from = at + 2;
    }
    text += value.substr(from);
    text += kCdataClose;
  };

  // A node already on the path from `top` is not entered again, so a table imported
  // with a cycle still gives a finite text; a child listed twice is written twice.
  std::vector<char> on_path(nodes_.size(), 0);
  on_path[static_cast<std::size_t>(top - nodes_.data())] = 1;
  struct Frame {
    const Node* node;
    std::size_t next_child;
  };
  std::vector<Frame> stack;
  write_start(*top);
  stack.push_back({top, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const auto children = child_list(*frame.node);
    if (frame.next_child < children.size()) {
      const int child = children[frame.next_child++];
      // A child entry 0 would name the root again; only an imported table has one.
      if (child <= 0 || check_node(child) == -1) continue;
      const auto index = static_cast<std::size_t>(child) - 1;
      if (on_path[index]) continue;
      on_path[index] = 1;
      write_start(nodes_[index]);
      stack.push_back({&nodes_[index], 0});
    } else {
      text += "</";
      text += view(frame.node->name);
      text += '>';
      on_path[static_cast<std::size_t>(frame.node - nodes_.data())] = 0;
      stack.pop_back();
    }
  }
}

}  // namespace qqalbum
