#include "catalogue/list_reply.h"

#include <algorithm>

#include "text/encoding.h"

namespace qqalbum {

namespace {

// A declaration that the tree never converts from; put before the reply it keeps every
// byte as sent. It is skipped as a processing instruction, so the reply's own elements
// get the same numbers as in a converting load (conversion keeps every '<').
constexpr std::string_view kKeepBytesDeclaration = "<?xml version=\"1.0\" encoding=\"gb2312\"?>";

bool has_byte_above_ascii(const std::string& bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
}

// A converting load ends the text at a zero byte while a keeping one reads on; only
// without one do both trees number the same elements alike.
bool has_zero_byte(const std::string& bytes) {
  return bytes.find('\0') != std::string::npos;
}

// Value of child `position` of `node` in `tree`, as stored; nullopt when missing. A
// fresh record per query, so a missing child never shows what an earlier one found.
std::optional<std::string> stored_child(const XmlTree& tree, int node, int position) {
  XmlNode field;
  if (!tree.find_node("<#0/<#" + std::to_string(node) + "/<@" + std::to_string(position), field)) {
    return std::nullopt;
  }
  return std::move(field.value);
}

}  // namespace

ListReply::ListReply(const std::string& reply, const std::function<bool()>& keep_going) {
  parsed_ = tree_.load(reply, false, false, keep_going);
  // An ASCII reply reads the same whatever its declaration says, and a reply the tree
  // did not convert holds its own bytes. A reply holding a zero byte keeps the
  // converted values (GBK for a reply declared utf-8).
  if (parsed_ && tree_.converted() && has_byte_above_ascii(reply) && !has_zero_byte(reply)) {
    std::string kept;
    kept.reserve(kKeepBytesDeclaration.size() + reply.size());
    kept.append(kKeepBytesDeclaration).append(reply);
    unconverted_.emplace();
    if (!unconverted_->load(kept, false, false, keep_going)) {
      // Stopped half-way: the reply is given up whole.
      tree_.clear();
      parsed_ = false;
      unconverted_.reset();
    }
  }
}

std::vector<int> ListReply::elements_named(std::string_view name) const {
  XmlNode root;
  tree_.get_node(0, root);  // an empty tree leaves `root` without children
  std::vector<int> out;
  for (const int k : root.children) {
    if (tree_.node_name(k) == name) out.push_back(k);
  }
  return out;
}

std::string ListReply::child_text(int node, int position) const {
  const std::optional<std::string> value = stored_child(tree_, node, position);
  return value ? gbk_to_utf8(*value) : std::string();
}

std::string ListReply::child_display_text(int node, int position) const {
  const std::optional<std::string> value = stored_child(tree_, node, position);
  if (!value) return {};
  if (unconverted_) {
    std::optional<std::string> sent = stored_child(*unconverted_, node, position);
    if (sent && is_valid_utf8(*sent)) return std::move(*sent);
  }
  return gbk_to_utf8(*value);
}

std::string ListReply::child_bytes(int node, int position) const {
  // Asked of the converted tree first: a child missing there is missing, whatever a
  // load without conversion would find after a zero byte.
  std::optional<std::string> value = stored_child(tree_, node, position);
  if (!value) return {};
  if (unconverted_) value = stored_child(*unconverted_, node, position);
  return value.value_or(std::string());
}

}  // namespace qqalbum
