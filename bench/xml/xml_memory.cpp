// Peak memory of loading one 64 MiB reply in the core: the album list of 8,388,096
// "<album/>" elements (the largest the request engine's 64 MiB cap lets through) or a
// root with 16,777,000 "<a/>" children, loaded into an XmlTree ("tree") or turned into
// album rows as the album list load does ("rows"). Prints the reply size and the peak
// resident size before and after (getrusage); run under /usr/bin/time -v to compare.
//   xml_memory albums|flat tree|rows

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "catalogue/album_list.h"
#include "text/xml_tree.h"

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string reply(bool albums) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<albums>";
  const std::string element = albums ? "<album/>" : "<a/>";
  const long count = albums ? 8'388'096 : 16'777'000;
  std::string text;
  text.reserve(head.size() + element.size() * static_cast<std::size_t>(count) + 16);
  text += head;
  for (long i = 0; i < count; ++i) text += element;
  text += "</albums>\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "albums") != 0 && std::strcmp(argv[1], "flat") != 0) ||
      (std::strcmp(argv[2], "tree") != 0 && std::strcmp(argv[2], "rows") != 0)) {
    std::fprintf(stderr, "usage: xml_memory albums|flat tree|rows\n");
    return 2;
  }
  const std::string data = reply(std::strcmp(argv[1], "albums") == 0);
  const long before = peak_kib();
  std::size_t items = 0;
  if (std::strcmp(argv[2], "tree") == 0) {
    qqalbum::XmlTree tree;
    if (!tree.load(data)) return 1;
    items = static_cast<std::size_t>(tree.node_count());
  } else {
    items = qqalbum::album_rows_from_reply(data).size();
  }
  std::printf("%s %s: %zu bytes, %zu %s, peak RSS %ld KiB with the reply, %ld KiB after\n",
              argv[1], argv[2], data.size(), items,
              std::strcmp(argv[2], "tree") == 0 ? "nodes" : "rows", before, peak_kib());
  return 0;
}
