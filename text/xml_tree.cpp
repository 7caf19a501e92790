#include "text/xml_tree.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <random>
#include <utility>

#include "text/encoding.h"

namespace qqalbum {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>";
constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";
// Name of the document pseudo-element that collects the top-level elements ("文件").
constexpr std::string_view kDocumentName = "\xCE\xC4\xBC\xFE";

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

bool XmlTree::load(const std::string& data, bool force_utf8, bool quote_aware_split) {
  clear();
  source_ = data;
  // The working text is a view: it is copied only when the encoding step or the CDATA
  // step has to change it.
  std::string_view work = data;
  std::string converted;
  if (detect_encoding(work, force_utf8, converted)) work = converted;
  // Names and values are cut at a zero byte; most inputs have none, and then no value
  // needs to be searched for one.
  work_has_zero_ = work.find('\0') != std::string_view::npos;
  std::string replaced;
  if (extract_cdata(work, replaced) > 0) work = replaced;
  const bool parsed = parse(work, quote_aware_split);
  work_has_zero_ = false;
  return parsed;
}

void XmlTree::clear() {
  source_.clear();
  nodes_.clear();
  cdata_sections_.clear();
  cdata_marker_.clear();
  root_ = 0;
  deleted_.clear();
  deleted_head_ = 0;
  deleted_count_.clear();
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

int XmlTree::extract_cdata(std::string_view work, std::string& replaced) {
  cdata_marker_ = make_marker(work);
  // Without a marker the sections stay in place rather than turn into placeholders
  // that nothing could tell apart from text.
  if (cdata_marker_.empty()) return 0;

  int count = 0;
  std::size_t copied = 0;
  std::size_t open = work.find(kCdataOpen);
  while (open != std::string_view::npos) {
    const std::size_t content = open + kCdataOpen.size();
    const std::size_t close = work.find(kCdataClose, content);
    if (close == std::string_view::npos) break;  // unterminated: left as it stands
    if (count == 0) replaced.reserve(work.size());
    ++count;
    replaced.append(work.substr(copied, open - copied));
    replaced += cdata_marker_;
    replaced += ',';
    replaced += std::to_string(count);
    replaced += '.';
    cdata_sections_.emplace_back(work.substr(content, close - content));
    copied = close + kCdataClose.size();
    open = work.find(kCdataOpen, copied);
  }
  if (count > 0) replaced.append(work.substr(copied));
  return count;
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

std::string XmlTree::decode_text(std::string_view bytes) const {
  if (cdata_sections_.empty()) return text_of(bytes);
  const std::size_t at = bytes.find(cdata_marker_);
  if (at == std::string_view::npos) return text_of(bytes);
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
    return text_of(cdata_sections_[static_cast<std::size_t>(k) - 1]);
  }
  return text_of(bytes);
}

bool XmlTree::parse_tag(std::string_view piece, std::size_t gt, XmlNode& node,
                        bool has_content) const {
  node.name.clear();
  node.value.clear();
  node.attributes.clear();
  node.children.clear();

  std::string_view tag = piece.substr(0, gt);
  if (!has_content && !tag.empty()) tag.remove_suffix(1);  // the "/" of "/>"

  // Tokens are cut at spaces outside double quotes. The first raw token is the name;
  // every clean token (not blank, not a lone "/") after the first clean one is an
  // attribute.
  int raw = 0;
  int clean = 0;
  auto take = [&](std::string_view token) {
    if (raw++ == 0) node.name = text_of(token);
    if (strip_whitespace(token, "") || strip_whitespace(token, "/")) return true;
    if (clean++ == 0) return true;
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos) return false;
    node.attributes.push_back({text_of(token.substr(0, eq)), text_of(token.substr(eq + 1))});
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

  if (has_content) node.value = decode_text(piece.substr(gt + 1));
  return true;
}

bool XmlTree::parse(std::string_view work, bool quote_aware_split) {
  // About two pieces per element: reserve once instead of moving the table around.
  nodes_.reserve(static_cast<std::size_t>(std::count(work.begin(), work.end(), '<')) / 2 + 1);
  std::vector<XmlNode> open(1);  // open[0]: the document pseudo-element, never stored
  open[0].name = std::string(kDocumentName);
  // The children of every open element, stacked one after another: an element's list
  // is allocated once, at its exact size, when it closes.
  std::vector<int> children;
  std::vector<std::size_t> children_start{0};
  int closed = 0;
  auto fail = [&] {
    clear();
    return false;
  };

  std::size_t pos = 0;
  std::string_view piece;
  while (split_outside_quotes(work, '<', quote_aware_split, pos, piece)) {
    if (strip_whitespace(piece, "") || piece[0] == '?' || piece[0] == '!') continue;
    const std::size_t gt = piece.rfind('>');
    if (gt == std::string_view::npos) return fail();
    const bool closing = piece[0] == '/';
    const bool self_closing = gt > 0 && piece[gt - 1] == '/';

    if (closing) {
      if (self_closing || open.size() == 1) return fail();
      XmlNode& node = open.back();
      if (!closing_tag_name(piece, node.name)) return fail();
      ++closed;
      node.number = closed;
      const auto first_child =
          children.begin() + static_cast<std::ptrdiff_t>(children_start.back());
      node.children.assign(first_child, children.end());
      children.erase(first_child, children.end());
      children_start.pop_back();
      children.push_back(closed);  // a child of the element below
      for (const int child : node.children)
        nodes_[static_cast<std::size_t>(child) - 1].parent = closed;
      if (strip_whitespace(node.value, "")) node.value.clear();
      nodes_.push_back(std::move(node));
      open.pop_back();
    } else if (self_closing) {
      XmlNode node;
      if (!parse_tag(piece, gt, node, false)) return fail();
      ++closed;
      children.push_back(closed);
      node.number = closed;
      nodes_.push_back(std::move(node));
    } else {
      open.emplace_back();
      children_start.push_back(children.size());
      if (!parse_tag(piece, gt, open.back(), true)) return fail();
    }
  }
  // Elements still open are dropped; what closed inside them keeps parent 0.
  root_ = closed;
  deleted_count_.assign(nodes_.size(), 0);
  return true;
}

std::string XmlTree::text_of(std::string_view bytes) const {
  return std::string(work_has_zero_ ? up_to_zero(bytes) : bytes);
}

// ---- reads ---------------------------------------------------------------------

int XmlTree::check_node(int number) const {
  if (number <= 0 || static_cast<std::size_t>(number) > nodes_.size()) return -1;
  if (deleted_count_[static_cast<std::size_t>(number) - 1] > 0) return -1;
  return number == root_ ? 0 : 1;
}

const XmlNode* XmlTree::valid_node(int number) const {
  const int n = number == 0 ? root_ : number;
  if (check_node(n) == -1) return nullptr;
  return &nodes_[static_cast<std::size_t>(n) - 1];
}

bool XmlTree::get_node(int number, XmlNode& out) const {
  const XmlNode* node = valid_node(number);
  if (node == nullptr) return false;
  out = *node;
  return true;
}

std::string XmlTree::node_name(int number) const {
  if (root_ == 0) return "";
  const XmlNode* node = valid_node(number);
  return node == nullptr ? "" : node->name;
}

int XmlTree::node_count() const {
  return static_cast<int>(nodes_.size());
}

int XmlTree::resolve_step(int position, std::string_view step) const {
  const XmlNode* current = nullptr;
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
    if (n < 1 || static_cast<std::size_t>(n) > current->children.size()) return -1;
    return current->children[static_cast<std::size_t>(n) - 1];
  }

  if (current == nullptr) {
    if (root_ <= 0 || static_cast<std::size_t>(root_) > nodes_.size()) return -1;
    return nodes_[static_cast<std::size_t>(root_) - 1].name == step ? 0 : -1;
  }
  for (const int child : current->children) {
    if (child <= 0 || static_cast<std::size_t>(child) > nodes_.size()) continue;
    const XmlNode& node = nodes_[static_cast<std::size_t>(child) - 1];
    if (node.name == step) return node.number;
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
  out = nodes_[static_cast<std::size_t>(number) - 1];
  return true;
}

// ---- editing -------------------------------------------------------------------

int XmlTree::add_child(int parent) {
  const int p = parent == 0 ? root_ : parent;
  if (check_node(p) == -1) return -1;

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
    XmlNode& node = nodes_[static_cast<std::size_t>(n) - 1];
    node.name.clear();
    node.value.clear();
    node.attributes.clear();
    node.children.clear();
    node.parent = p;
  } else {
    n = static_cast<int>(nodes_.size()) + 1;
    XmlNode node;
    node.parent = p;
    node.number = n;
    nodes_.push_back(std::move(node));
    deleted_count_.push_back(0);
  }
  nodes_[static_cast<std::size_t>(p) - 1].children.push_back(n);
  return n;
}

void XmlTree::delete_node(int number) {
  if (check_node(number) != 1) return;
  const int parent = nodes_[static_cast<std::size_t>(number) - 1].parent;
  if (parent >= 1 && static_cast<std::size_t>(parent) <= nodes_.size()) {
    auto& siblings = nodes_[static_cast<std::size_t>(parent) - 1].children;
    const auto it = std::find(siblings.begin(), siblings.end(), number);
    if (it != siblings.end()) siblings.erase(it);
  }
  mark_deleted(number);
}

void XmlTree::mark_deleted(int number) {
  std::vector<int> pending{number};
  while (!pending.empty()) {
    const int n = pending.back();
    pending.pop_back();
    if (n <= 0 || static_cast<std::size_t>(n) > nodes_.size()) continue;
    // Already listed: an imported table may hold a cycle; never walk it twice.
    if (deleted_count_[static_cast<std::size_t>(n) - 1] > 0) continue;
    deleted_.push_back(n);
    ++deleted_count_[static_cast<std::size_t>(n) - 1];
    const auto& children = nodes_[static_cast<std::size_t>(n) - 1].children;
    // Reversed onto the stack so that the first child comes off first (pre-order).
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

void XmlTree::modify_node(int number, std::optional<std::string> name,
                          std::optional<std::string> value,
                          std::optional<std::vector<XmlAttribute>> attributes) {
  const int n = number == 0 ? root_ : number;
  if (check_node(n) == -1) return;
  XmlNode& node = nodes_[static_cast<std::size_t>(n) - 1];
  if (name) node.name = std::move(*name);
  if (value) node.value = std::move(*value);
  if (attributes) node.attributes = std::move(*attributes);
}

void XmlTree::export_table(std::vector<XmlNode>& nodes, std::vector<int>& deleted,
                           int& root) const {
  nodes = nodes_;
  deleted.assign(deleted_.begin() + static_cast<std::ptrdiff_t>(deleted_head_), deleted_.end());
  root = root_;
}

void XmlTree::import_table(const std::vector<XmlNode>& nodes, const std::vector<int>& deleted,
                           int root) {
  clear();
  nodes_ = nodes;
  deleted_ = deleted;
  root_ = root;
  deleted_count_.assign(nodes_.size(), 0);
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
    const XmlNode* root = root_ == 0 ? nullptr : valid_node(0);
    if (root == nullptr || root->name.empty()) return;
    text.assign(kDeclaration);
  }
  const XmlNode* top = valid_node(number);
  if (top == nullptr) return;

  auto write_start = [&text](const XmlNode& node) {
    text += '<';
    text += node.name;
    for (const auto& attribute : node.attributes) {
      text += ' ';
      text += attribute.name;
      text += '=';
      text += attribute.value;
    }
    text += '>';
    if (node.value.find('<') != std::string::npos) {
      text += kCdataOpen;
      text += node.value;
      text += kCdataClose;
    } else {
      text += node.value;
    }
  };

  // Each node is written at most once, so a table imported with a cycle or a shared
  // child still gives a finite text.
  std::vector<char> written(nodes_.size(), 0);
  written[static_cast<std::size_t>(top - nodes_.data())] = 1;
  struct Frame {
    const XmlNode* node;
    std::size_t next_child;
  };
  std::vector<Frame> stack;
  write_start(*top);
  stack.push_back({top, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next_child < frame.node->children.size()) {
      const int child = frame.node->children[frame.next_child++];
      // A child entry 0 would name the root again; only an imported table has one.
      if (child <= 0 || check_node(child) == -1) continue;
      const auto index = static_cast<std::size_t>(child) - 1;
      if (written[index]) continue;
      written[index] = 1;
      write_start(nodes_[index]);
      stack.push_back({&nodes_[index], 0});
    } else {
      text += "</";
      text += frame.node->name;
      text += '>';
      stack.pop_back();
    }
  }
}

}  // namespace qqalbum
