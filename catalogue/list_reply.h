#pragma once
// One list reply of the album service (album list or photo list), parsed once and read
// by child position. Both list walks read their elements through it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/xml_tree.h"

namespace qqalbum {

class ListReply {
 public:
  // Parses `reply` (raw bytes); a reply that does not parse, or whose parse
  // `keep_going` (when given) stopped, holds no elements and reads as not parsed.
  explicit ListReply(const std::string& reply, const std::function<bool()>& keep_going = {});

  // false when the reply did not parse (an empty reply parses, to nothing).
  bool parsed() const { return parsed_; }

  // Node numbers of the root's child elements named exactly `name` (case-sensitive),
  // in document order; none for an empty tree.
  std::vector<int> elements_named(std::string_view name) const;

  // Text of child element `position` (1-based, child elements only) of element
  // `node`, as UTF-8; "" when the element has no such child.
  std::string child_text(int node, int position) const;

  // The same text in the reply's own bytes (GBK for a gb2312 reply, UTF-8 for a utf-8
  // one), for URLs the service named in its own encoding; "" when there is no such child.
  std::string child_bytes(int node, int position) const;

  // The text as the service sent it, in UTF-8, for printing: a utf-8 reply's own bytes
  // (characters GBK cannot hold kept), else child_text; child_text too when those bytes
  // are not valid UTF-8 or the reply holds a zero byte. "" when there is no such child.
  std::string child_display_text(int node, int position) const;

 private:
  XmlTree tree_;  // values in GBK, as the text layer holds them
  // Set only when loading changed the reply's bytes (a reply converted from UTF-8 with
  // a byte above 0x7F): the same elements loaded without any conversion. Any other
  // reply's tree holds its own bytes already, and a second tree would double the memory.
  std::optional<XmlTree> unconverted_;
  bool parsed_ = false;
};

}  // namespace qqalbum
