// Feeds arbitrary bytes to XmlTree::load, then walks the result the way the album
// list and the photo list are walked, and writes the tree back out and reloads it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/album_list.h"
#include "text/xml_tree.h"

namespace {

// The photo walk: every "pic" child of the root, children 1, 4 and 10 by position.
void walk_photos(const qqalbum::XmlTree& tree) {
  qqalbum::XmlNode root;
  if (!tree.get_node(0, root)) return;
  for (int k : root.children) {
    if (tree.node_name(k) != "pic") continue;
    qqalbum::XmlNode field;
    const std::string prefix = "<#0/<#" + std::to_string(k) + "/<@";
    for (const char* position : {"1", "4", "10"}) tree.find_node(prefix + position, field);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  qqalbum::XmlTree tree;
  tree.load(input);
  walk_photos(tree);
  (void)qqalbum::album_rows_from_reply(input);

  // Paths taken from the input itself reach the step parser with odd text.
  qqalbum::XmlNode out;
  tree.find_node(input.substr(0, 64), out);
  for (int n = -1; n <= tree.node_count() + 1; ++n) {
    (void)tree.check_node(n);
    (void)tree.node_name(n);
  }

  const std::string text = tree.to_text();
  qqalbum::XmlTree again;
  again.load(text);
  (void)again.to_text();

  // Editing on whatever was loaded: delete the first node, add a child, write out.
  qqalbum::XmlTree edited = tree;
  edited.delete_node(1);
  edited.add_child(0);
  (void)edited.to_text();

  qqalbum::XmlTree forced;
  forced.load(input, /*force_utf8=*/true, /*quote_aware_split=*/true);
  (void)forced.to_text();
  return 0;
}
