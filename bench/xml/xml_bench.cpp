// Loads one generated photo list (the shape of the photo-list reply: a root with
// "pic" elements of ten children each, Chinese names in GBK, one CDATA value per
// photo, declared gb2312) with XmlTree, pugixml and libxml2, and walks the XmlTree
// the way the album download does.

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <map>
#include <pugixml.hpp>
#include <string>

#include "text/encoding.h"
#include "text/xml_tree.h"

namespace {

using qqalbum::XmlNode;
using qqalbum::XmlTree;

// Builds each reply once per photo count and keeps it in a function-local map. `cache[photos]`
// inserts an empty string on the first call, so an empty entry means "not built yet". The returned
// reference stays valid across later calls because std::map never moves its elements on insert.
const std::string& photo_list(int photos) {
  static std::map<int, std::string> cache;
  auto& text = cache[photos];
  if (!text.empty()) return text;
  // "照片 第" ... "张", "西湖边的风景" in UTF-8, converted once to GBK.
  const std::string name_head = qqalbum::utf8_to_ansi("\xE7\x85\xA7\xE7\x89\x87 \xE7\xAC\xAC");
  const std::string name_tail = qqalbum::utf8_to_ansi("\xE5\xBC\xA0");
  const std::string desc = qqalbum::utf8_to_ansi(
      "\xE8\xA5\xBF\xE6\xB9\x96\xE8\xBE\xB9\xE7\x9A\x84\xE9\xA3\x8E\xE6\x99\xAF");
  text = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<photos>\n";
  // Each photo gives one "pic" element with ten children, in this order: name, desc, id, url,
  // width, height, uploadtime, size, type and origin.
  for (int i = 1; i <= photos; ++i) {
    const std::string n = std::to_string(i);
    text += "<pic>";
    text += "<name>" + name_head + n + name_tail + "</name>";
    text += "<desc>" + desc + "</desc>";
    text += "<id>V13aBcD" + n + "</id>";
    text += "<url><![CDATA[http://b123.photo.store.qq.com/psb?/V13aBcD/" + n +
            "/b/dGhpcyBpcyBhIHBob3Rv&bo=gAJAAQAAAAA!&rf=viewer_4]]></url>";
    text += "<width>640</width><height>480</height>";
    // `i % 9 + 1` keeps the day a single digit after the "0". For example, i = 8 gives 9 and i = 9
    // gives 1.
    text += "<uploadtime>2012-05-0" + std::to_string(i % 9 + 1) + " 12:34:56</uploadtime>";
    text += "<size>" + std::to_string(100000 + i) + "</size>";
    text += "<type>1</type>";
    text += "<origin>http://b123.photo.store.qq.com/origin/" + n + ".jpg</origin>";
    text += "</pic>\n";
  }
  text += "</photos>\n";
  return text;
}

// Throughput is the iteration count times the reply size. The "photos" counter repeats the
// argument so that runs of different sizes can be told apart.
void set_counters(benchmark::State& state, const std::string& data) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["photos"] = static_cast<double>(state.range(0));
}

void BM_Load_XmlTree(benchmark::State& state) {
  const std::string& data = photo_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XmlTree tree;
    const bool ok = tree.load(data);
    benchmark::DoNotOptimize(ok);
    // The check expects one node per "pic", one for each of its ten children, and one for the
    // root. For example, 10,000 photos must give 110,001 nodes.
    if (!ok || tree.node_count() != state.range(0) * 11 + 1) state.SkipWithError("bad load");
  }
  set_counters(state, data);
}

void BM_Load_Pugixml(benchmark::State& state) {
  const std::string& data = photo_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pugi::xml_document doc;
    const auto result = doc.load_buffer(data.data(), data.size(), pugi::parse_default);
    benchmark::DoNotOptimize(result.status);
    if (!result) state.SkipWithError("bad load");
  }
  set_counters(state, data);
}

void BM_Load_Libxml2(benchmark::State& state) {
  const std::string& data = photo_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A null encoding leaves libxml2 to go by the document's own declaration. Options 0 asks for
    // default parsing, and "photos.xml" is only the document's URL.
    xmlDocPtr doc =
        xmlReadMemory(data.data(), static_cast<int>(data.size()), "photos.xml", nullptr, 0);
    benchmark::DoNotOptimize(doc);
    if (doc == nullptr) state.SkipWithError("bad load");
    xmlFreeDoc(doc);
  }
  set_counters(state, data);
}

// The album download's walk: the root's children, the name of each, and three
// child values of every "pic" by path.
void BM_Walk_XmlTree(benchmark::State& state) {
  const std::string& data = photo_list(static_cast<int>(state.range(0)));
  // The tree is loaded once, before the timed loop, so the iterations measure only the walk.
  XmlTree tree;
  if (!tree.load(data)) {
    state.SkipWithError("bad load");
    return;
  }
  for (auto _ : state) {
    XmlNode root;
    XmlNode node;
    std::size_t total = 0;
    tree.get_node(0, root);
    // `root.children` holds node numbers, and `tree.node_name(k)` skips any child that is not a
    // "pic".
    for (const int k : root.children) {
      if (tree.node_name(k) != "pic") continue;
      // The path starts from root 0, then the pic's node number k, then a child after "<@". The
      // three lookups below take children 1, 4 and 10.
      const std::string prefix = "<#0/<#" + std::to_string(k) + "/<@";
      tree.find_node(prefix + "1", node);
      total += node.value.size();
      tree.find_node(prefix + "4", node);
      total += node.value.size();
      tree.find_node(prefix + "10", node);
      total += node.value.size();
    }
    // Summing the value sizes and passing the total to DoNotOptimize keeps the lookups from being
    // optimised away.
    benchmark::DoNotOptimize(total);
  }
  // No bytes-processed figure is set here, since the reply is not loaded inside the timed loop.
  state.counters["photos"] = static_cast<double>(state.range(0));
}

}  // namespace

// Every benchmark runs with 10,000 and 100,000 photos. Runs with the same argument share one
// cached reply.
BENCHMARK(BM_Load_XmlTree)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Pugixml)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Libxml2)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk_XmlTree)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // libxml2's global state is set up before any benchmark runs and released after all of them,
  // never inside a timed loop.
  xmlInitParser();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xmlCleanupParser();
  return 0;
}
