/*
 * Tests for XmlTree. load turns markup into a post-order node table, in which children are
 * numbered before their parent and the outermost element closed last is the root. The tests read
 * that table back through export_table, get_node, check_node and find_node paths, and write it out
 * with to_text and write_node. They also edit it with delete_node, add_child and modify_node,
 * where add_child reuses deleted numbers in the order they were freed. Most tests build their own
 * tree; the XmlTreePaths fixture loads one fixed list document in SetUp.
 */
#include "text/xml_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/encoding.h"

namespace qqalbum {
namespace {

using namespace std::string_literals;

// Every expected non-empty text from to_text and write_node(0) starts with this declaration,
// whatever the input declared, including inputs with no declaration at all.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>";

// The node table in one line: name='value'{attributes}[children]^parent per node,
// then "#root"; "FAIL" when load returned false.
std::string describe(const std::string& input, bool quote_aware = false) {
  XmlTree tree;
  // false means no forced UTF-8 conversion, so values keep their input bytes unless the input
  // declares utf-8; quote_aware picks how the input is split into tags.
  if (!tree.load(input, false, quote_aware)) return "FAIL";
  std::vector<XmlNode> nodes;
  std::vector<int> deleted;
  int root = 0;
  // Fills the records in table order, the list of deleted numbers, and the root's number (0 when
  // nothing survived the load).
  tree.export_table(nodes, deleted, root);
  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const XmlNode& n = nodes[i];
    // In a freshly loaded table, record i (counting from 0) carries number i + 1. Imported tables
    // need not follow this.
    EXPECT_EQ(n.number, static_cast<int>(i) + 1) << input;
    out += n.name;
    // An empty value is left out, so whitespace-only text, which load stores as empty, prints as
    // just the name.
    if (!n.value.empty()) out += "='" + n.value + "'";
    if (!n.attributes.empty()) {
      out += "{";
      for (std::size_t a = 0; a < n.attributes.size(); ++a) {
        // Attribute values are printed as stored, quotes included, e.g. {id="5"}.
        out += (a ? "," : "") + n.attributes[a].name + "=" + n.attributes[a].value;
      }
      out += "}";
    }
    if (!n.children.empty()) {
      out += "[";
      for (std::size_t c = 0; c < n.children.size(); ++c) {
        out += (c ? "," : "") + std::to_string(n.children[c]);
      }
      out += "]";
    }
    // Parent 0 marks a top-level element. "b^3" means b hangs under node 3.
    if (n.parent != 0) out += "^" + std::to_string(n.parent);
    out += " | ";
  }
  // E.g. "<a><b>x</b><c/></a>" gives b=1 and c=2 under a=3, so "b='x'^3 | c^3 | a[1,2] | #3".
  return out + "#" + std::to_string(root);
}

// One load case: a label shown on failure, the input, and the expected describe output.
struct ParseCase {
  const char* label;
  std::string input;
  std::string table;
};

TEST(XmlTreeLoad, BuildsThePostOrderTableOrFails) {
  // With two top-level elements the last one closed becomes the root ("#2"). An element closed
  // inside an unclosed one keeps parent 0, and the unclosed one is not in the table.
  const ParseCase cases[] = {
      {"post-order numbering", "<a><b>x</b><c/></a>", "b='x'^3 | c^3 | a[1,2] | #3"},
      {"declaration and comment skipped", "<?xml version=\"1.0\"?><!-- note --><a>1</a>",
       "a='1' | #1"},
      {"whitespace-only value is empty", "<a>\n  <b/>\n</a>", "b^2 | a[1] | #2"},
      {"spaces around text kept", "<a> x </a>", "a=' x ' | #1"},
      {"entities not decoded", "<a>x&amp;y</a>", "a='x&amp;y' | #1"},
      {"attribute quotes kept, quoted space", "<a id=\"5\" t=\"b c\"></a>",
       "a{id=\"5\",t=\"b c\"} | #1"},
      {"self-closing", "<br/>", "br | #1"},
      {"self-closing with space", "<br />", "br | #1"},
      {"self-closing with attribute", "<img src=\"x\"/>", "img{src=\"x\"} | #1"},
      {"text after a child is lost", "<a>x<b/>y</a>", "b^2 | a='x'[1] | #2"},
      {"text after a closing tag joins its name", "<a><b>x</b>tail</a>", "FAIL"},
      {"unclosed element is dropped", "<a>", "#0"},
      {"closed inside an unclosed one keeps parent 0", "<a><b></b>", "b | #1"},
      {"two top-level elements", "<a></a><b></b>", "a | b | #2"},
      {"stray closing tag", "</a>", "FAIL"},
      {"mismatched nesting", "<a><b></a></b>", "FAIL"},
      {"closing piece ending in />", "<a></a/>", "FAIL"},
      {"attribute without =", "<a b></a>", "FAIL"},
      {"spaces around =", "<a id = \"5\"></a>", "FAIL"},
      {"line break right after the name", "<a\n></a>", "FAIL"},
      {"space before the line break", "<a \n></a>", "a | #1"},
      {"spaces in the closing tag", "<a></ a >", "a | #1"},
      {"the last > ends the tag", "<r><a>1>2</a></r>", "FAIL"},
      {"a tab does not separate", "<a\tb=\"1\"/>", "a\tb=\"1\" | #1"},
      {"a leading space gives an empty name", "< a/>", " | #1"},
      {"empty and lone / tokens dropped", "<a  b=c=d  / \t />", "a{b=c=d} | #1"},
      {"an odd quote runs to the end of the tag", "<a t=\"x u=1/>", "a{t=\"x u=1} | #1"},
      {"text before the first tag without >", "junk<a></a>", "FAIL"},
      {"text before the first tag with >", "x>y<a></a>", "a | #1"},
      {"byte-order mark without declaration", "\xEF\xBB\xBF<a></a>", "FAIL"},
      {"empty input", "", "#0"},
      {"whitespace only", " \r\n\t", "#0"},
      {"cdata", "<a><![CDATA[1 < 2]]></a>", "a='1 < 2' | #1"},
      {"cdata replaces the whole value", "<a>pre<![CDATA[x]]>post</a>", "a='x' | #1"},
      {"two cdata sections in order", "<r><a><![CDATA[1]]></a><b><![CDATA[<2>]]></b></r>",
       "a='1'^3 | b='<2>'^3 | r[1,2] | #3"},
      {"cdata sections back to back join", "<a><![CDATA[x]]]]><![CDATA[>y]]></a>",
       "a='x]]>y' | #1"},
      {"cdata sections apart do not", "<a><![CDATA[x]]> <![CDATA[y]]></a>", "a='x' | #1"},
      {"whitespace-only cdata is empty", "<a><![CDATA[ \n ]]></a>", "a | #1"},
      {"unterminated cdata stays and is skipped", "<a><![CDATA[x</a>", "a | #1"},
      {"placeholder-like text is left alone", "<r><a>@QQQQQ,1.</a><b><![CDATA[c]]></b></r>",
       "a='@QQQQQ,1.'^3 | b='c'^3 | r[1,2] | #3"},
      {"value ends at a zero byte", "<a>x\0y</a>"s, "a='x' | #1"},
      {"names compared exactly", "<a></A>", "FAIL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.input), c.table) << c.label;
  }
}

TEST(XmlTreeLoad, QuoteAwareSplitKeepsQuotedLessThan) {
  const std::string input = "<a t=\"1<2\">v</a>";
  EXPECT_EQ(describe(input), "FAIL");
  // Plain splitting cuts the start tag at the "<" inside the attribute value and the load fails;
  // quote-aware splitting passes over "<" between quotes.
  EXPECT_EQ(describe(input, true), "a='v'{t=\"1<2\"} | #1");
}

TEST(XmlTreeLoad, LongPiecesEndAtTheirLastGreaterThan) {
  // Twenty bytes, so every piece below is longer than sixteen bytes.
  const std::string x20(20, 'x');
  const ParseCase cases[] = {
      {"long self-closing tag",
       "<r><c" + std::string(30, ' ') + "t=\"" + x20 + "\"/>" + std::string(20, '\n') + "</r>",
       "c{t=\"" + x20 + "\"}^2 | r[1] | #2"},
      {"long value", "<a>" + x20 + x20 + "</a>", "a='" + x20 + x20 + "' | #1"},
      {"long value with > at its end", "<a>" + x20 + "></a>", "FAIL"},
      {"> far into a value", "<r><a>" + x20 + ">" + x20 + "</a></r>", "FAIL"},
      {"long text after a closing tag", "<r><b>1</b>" + x20 + x20 + "</r>", "FAIL"},
      {"long value cut at a zero byte", "<a>" + x20 + "\0"s + x20 + "</a>", "a='" + x20 + "' | #1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.input), c.table) << c.label;
    // Both split modes must give the same table for these inputs.
    EXPECT_EQ(describe(c.input, true), c.table) << c.label << " (quote-aware)";
  }
}

TEST(XmlTreeLoad, KeepsSourceUntilFailureOrClear) {
  XmlTree tree;
  const std::string good = "<a>1</a>";
  EXPECT_TRUE(tree.load(good));
  // After a successful load, source_bytes holds the input exactly as given.
  EXPECT_EQ(tree.source_bytes(), good);
  EXPECT_FALSE(tree.load("</a>"));
  // A failed load discards the earlier tree as well: no source and no nodes.
  EXPECT_EQ(tree.source_bytes(), "");
  EXPECT_EQ(tree.node_count(), 0);
  EXPECT_TRUE(tree.load(good));
  tree.clear();
  EXPECT_EQ(tree.source_bytes(), "");
  // node_name(0) names the root; with no tree it is empty.
  EXPECT_EQ(tree.node_name(0), "");
}

struct EncodingCase {
  const char* label;
  std::string input;
  // When true, values are converted from UTF-8 even without a utf-8 declaration.
  bool force_utf8;
  std::string value;  // value of the root element
};

// Conversion happens only for a declaration of the form encoding="utf-8", with any letter case and
// spaces around "=", and with "?>" right after the quoted name. The first "encoding" anywhere in
// the input decides, even inside a comment. Forcing converts anything not declared gb2312. When a
// GBK value is forced through, each of its four bytes fails as UTF-8 and becomes one "?". A
// character GBK cannot hold, such as the emoji, becomes one "?".
TEST(XmlTreeLoad, ConvertsOnlyDeclaredUtf8) {
  const std::string zh_utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  const std::string zh_gbk = "\xD6\xD0\xCE\xC4";
  const auto doc = [](const std::string& decl, const std::string& value) {
    return decl + "<a>" + value + "</a>";
  };
  const EncodingCase cases[] = {
      {"utf-8 upper case", doc("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", zh_utf8), false,
       zh_gbk},
      {"spaces around =", doc("<?xml version=\"1.0\" encoding = \"utf-8\" ?>", zh_utf8), false,
       zh_gbk},
      {"the word in capitals", doc("<?xml version=\"1.0\" ENCODING=\"utf-8\"?>", zh_utf8), false,
       zh_gbk},
      {"no ?> after the word", doc("<?xml version=\"1.0\" encoding=\"utf-8\">", zh_utf8), false,
       zh_utf8},
      {"the first encoding anywhere decides",
       doc("<!-- encoding --><?xml version=\"1.0\" encoding=\"utf-8\"?>", zh_utf8), false, zh_utf8},
      {"single quotes not recognised", doc("<?xml version=\"1.0\" encoding='utf-8'?>", zh_utf8),
       false, zh_utf8},
      {"single quotes forced", doc("<?xml version=\"1.0\" encoding='utf-8'?>", zh_utf8), true,
       zh_gbk},
      {"gb2312 never converted", doc("<?xml version=\"1.0\" encoding=\"gb2312\"?>", zh_gbk), true,
       zh_gbk},
      {"gbk unchanged", doc("<?xml version=\"1.0\" encoding=\"GBK\"?>", zh_gbk), false, zh_gbk},
      {"gbk forced is read as utf-8", doc("<?xml version=\"1.0\" encoding=\"GBK\"?>", zh_gbk), true,
       "????"},
      {"no declaration", doc("", zh_utf8), false, zh_utf8},
      {"no declaration forced", doc("", zh_utf8), true, zh_gbk},
      {"more after the name is not recognised",
       doc("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>", zh_utf8), false,
       zh_utf8},
      {"emoji in a utf-8 reply",
       doc("<?xml version=\"1.0\" encoding=\"utf-8\"?>",
           "a\xF0\x9F\x98\x80"
           "b"),
       false, "a?b"},
  };
  for (const auto& c : cases) {
    XmlTree tree;
    EXPECT_TRUE(tree.load(c.input, c.force_utf8)) << c.label;
    XmlNode root;
    ASSERT_TRUE(tree.get_node(0, root)) << c.label;
    EXPECT_EQ(root.value, c.value) << c.label;
    // The source keeps the bytes as sent, even when the values were converted.
    EXPECT_EQ(tree.source_bytes(), c.input) << c.label;
  }

  XmlTree empty;
  // Empty input loads successfully with no nodes, even when forced.
  EXPECT_TRUE(empty.load("", true));
  EXPECT_EQ(empty.node_count(), 0);
  // A byte-order mark with no declaration is text before the first tag with no ">", which makes
  // the load fail.
  EXPECT_FALSE(XmlTree().load("\xEF\xBB\xBF<a></a>", false));
}

// A list reader keeps a second, unconverted tree only when the load converted: a tree
// that says "converted" wrongly doubles its memory or loses the sent characters.
TEST(XmlTreeLoad, SaysWhetherTheLastLoadConverted) {
  // Cases: ASCII-only text under a utf-8 declaration still counts as converted, and a load that
  // fails reports not converted even though it was declared utf-8.
  const std::string zh_utf8 = "\xE4\xB8\xAD";  // 中
  const struct {
    const char* label;
    std::string input;
    bool force_utf8;
    bool converted;
  } cases[] = {
      {"utf-8 declared", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>" + zh_utf8 + "</a>", false,
       true},
      {"utf-8 declared, ASCII only", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>x</a>", false,
       true},
      {"gb2312 declared", "<?xml version=\"1.0\" encoding=\"gb2312\"?><a>x</a>", true, false},
      {"no declaration", "<a>" + zh_utf8 + "</a>", false, false},
      {"no declaration forced", "<a>" + zh_utf8 + "</a>", true, true},
      {"utf-8 declared but does not parse", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a></b>",
       false, false},
  };
  for (const auto& c : cases) {
    XmlTree tree;
    // The result is ignored on purpose: the failing case checks converted() after a failed load.
    tree.load(c.input, c.force_utf8);
    EXPECT_EQ(tree.converted(), c.converted) << c.label;
    tree.clear();
    // clear resets the flag as well as the table.
    EXPECT_FALSE(tree.converted()) << c.label;
  }
}

TEST(XmlTreeLoad, Utf8ReplyWithChineseNamesGivesGbkValues) {
  const std::string name = "\xE6\x88\x91\xE7\x9A\x84\xE7\x9B\xB8\xE5\x86\x8C";  // 我的相册
  const std::string reply =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<list><album><id>7</id>"
      "<name><![CDATA[" +
      name + "]]></name></album></list>";
  XmlTree tree;
  ASSERT_TRUE(tree.load(reply));
  XmlNode node;
  // Numbering here: id=1, name=2, album=3, list=4. So "<#0" is the root, "<#3" the album, and
  // "<@2" its second child, the name element.
  ASSERT_TRUE(tree.find_node("<#0/<#3/<@2", node));
  EXPECT_EQ(node.value, utf8_to_ansi(name));
  EXPECT_NE(node.value, name);
  // The stored value is the converted form, and converting it back gives the bytes that were sent.
  EXPECT_EQ(gbk_to_utf8(node.value), name);
}

// <list><album><id>7</id><name>A</name></album><album><id>8</id></album></list>
// 1 = id 7, 2 = name A, 3 = album, 4 = id 8, 5 = album, 6 = list.
class XmlTreePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        tree.load("<list><album><id>7</id><name>A</name></album><album><id>8</id></album></list>"));
  }
  XmlTree tree;
};

// Path steps are separated by "/". "<#n" picks node number n, with 0 for the root. "<@k" picks the
// k-th child, counting from 1. A bare name picks the first child with that exact name. The first
// step is matched against the root, so "list" and "<@1" both give 6 and "album/id" gives nothing.
// A number step is not checked against the step before it ("<#3/<#5" gives 5). Malformed steps
// such as "<#00", "<#-3", "<%1" or an empty step select nothing.
TEST_F(XmlTreePaths, SelectsByNumberPositionAndName) {
  struct PathCase {
    std::string path;
    int number;  // 0: the path selects nothing
  };
  const PathCase cases[] = {
      {"<#0/<#3/<@2", 2},
      {"<#0/<#5/<@2", 0},
      {"<#0/<#5/<@1", 4},
      {"<#0/<#3/<@0", 0},
      {"<#0/<#3/<@3", 0},
      {"list/album/id", 1},
      {"list/album/name", 2},
      {"album/id", 0},
      {"list/Album", 0},
      {"<@1/album", 3},
      {"<@2", 0},
      {"<#0", 6},
      {"<@1", 6},
      {"<#3/<#5", 5},
      {"<#7/<@1", 0},
      {"<#6", 6},
      {"<#3/<@1", 1},
      {"<#7", 0},
      {"<#-3", 0},
      {"<#x", 0},
      {"<#00", 0},
      {"<#", 0},
      {"<%1", 0},
      {"<", 0},
      {"", 0},
      {"list", 6},
      {"list//id", 0},
      {"<#0/<#3/id/<@1", 0},
  };
  for (const auto& c : cases) {
    XmlNode node;
    // A sentinel number that shows a failed find leaves the record untouched.
    node.number = -99;
    const bool found = tree.find_node(c.path, node);
    EXPECT_EQ(found, c.number != 0) << c.path;
    EXPECT_EQ(node.number, c.number != 0 ? c.number : -99) << c.path;
  }
  XmlNode node;
  ASSERT_TRUE(tree.find_node("<#0/<#3/<@2", node));
  EXPECT_EQ(node.value, "A");
}

TEST_F(XmlTreePaths, ReadsByNodeNumber) {
  XmlNode root;
  ASSERT_TRUE(tree.get_node(0, root));
  EXPECT_EQ(root.name, "list");
  EXPECT_EQ(root.children, (std::vector<int>{3, 5}));
  EXPECT_EQ(tree.node_name(3), "album");
  EXPECT_EQ(tree.node_name(0), "list");
  EXPECT_EQ(tree.node_name(7), "");
  EXPECT_EQ(tree.node_count(), 6);

  // check_node gives 0 for the root's number, 1 for any other live node, and -1 for 0, negative
  // numbers, numbers past the table and deleted nodes.
  const std::pair<int, int> checks[] = {{6, 0}, {3, 1}, {1, 1}, {0, -1}, {-1, -1}, {7, -1}};
  for (const auto& [number, expected] : checks) {
    EXPECT_EQ(tree.check_node(number), expected) << number;
  }

  // A failed read leaves the record as it was; a good one is a deep copy.
  XmlNode record;
  record.name = "keep";
  // Number 7 is past the six-node table.
  EXPECT_FALSE(tree.get_node(7, record));
  EXPECT_EQ(record.name, "keep");
  ASSERT_TRUE(tree.get_node(3, record));
  // Changing the copy must not reach the tree: a later read still lists album 3's children 1 and
  // 2.
  record.children.clear();
  record.name = "changed";
  EXPECT_EQ(tree.node_name(3), "album");
  XmlNode again;
  ASSERT_TRUE(tree.get_node(3, again));
  EXPECT_EQ(again.children, (std::vector<int>{1, 2}));

  XmlTree empty;
  EXPECT_EQ(empty.node_name(0), "");
  // An empty tree has no root, so reads by 0 and by "<@1" fail.
  EXPECT_FALSE(empty.get_node(0, record));
  EXPECT_FALSE(empty.find_node("<#0", record));
  EXPECT_FALSE(empty.find_node("<@1", record));
}

TEST_F(XmlTreePaths, DeletedNodesAreInvalidExceptAsFinalNumberStep) {
  // Deleting album 3 also deletes its children 1 and 2.
  tree.delete_node(3);
  EXPECT_EQ(tree.check_node(3), -1);
  EXPECT_EQ(tree.check_node(1), -1);
  EXPECT_EQ(tree.node_name(2), "");
  XmlNode node;
  EXPECT_FALSE(tree.get_node(3, node));
  // A number step that ends the path returns the stored record even when it is deleted, while in
  // the middle of a path (357) it fails.
  EXPECT_TRUE(tree.find_node("<#3", node));  // taken as it stands
  EXPECT_EQ(node.name, "album");
  EXPECT_FALSE(tree.find_node("<#0/<#3/<@1", node));
  // The name step passes over the deleted album and reaches album 5, whose id holds 8.
  EXPECT_TRUE(tree.find_node("list/album/id", node));  // the second album now
  EXPECT_EQ(node.value, "8");
}

// to_text writes the declaration, then every element with start and end tags even if it was
// self-closed. Attributes are written as stored, a value holding "<" goes into CDATA, and nothing
// is escaped. An empty tree or a failed load gives "".
TEST(XmlTreeText, WritesTheFixedFormat) {
  struct TextCase {
    const char* label;
    std::string input;
    std::string text;
  };
  const TextCase cases[] = {
      {"start and end tags, quotes as stored", "<a><b>x</b><c k=\"1\"/></a>",
       kDecl + "<a><b>x</b><c k=\"1\"></c></a>"},
      {"cdata for a value with <", "<a><![CDATA[1 < 2]]></a>", kDecl + "<a><![CDATA[1 < 2]]></a>"},
      {"nothing escaped", "<a t='&'>&amp; \"x\"</a>", kDecl + "<a t='&'>&amp; \"x\"</a>"},
      {"empty tree", "", ""},
      {"failed load", "</a>", ""},
  };
  for (const auto& c : cases) {
    XmlTree tree;
    tree.load(c.input);
    EXPECT_EQ(tree.to_text(), c.text) << c.label;
  }

  XmlTree tree;
  ASSERT_TRUE(tree.load("<a><b>x</b></a>"));
  // write_node appends one subtree; only node 0 starts over with the declaration.
  struct WriteCase {
    int number;
    std::string text;
  };
  const WriteCase writes[] = {
      {1, "pre<b>x</b>"}, {2, "pre<a><b>x</b></a>"}, {0, kDecl + "<a><b>x</b></a>"}, {3, "pre"},
      {-1, "pre"},
  };
  for (const auto& w : writes) {
    std::string text = "pre";
    tree.write_node(w.number, text);
    EXPECT_EQ(text, w.text) << w.number;
  }
  std::string untouched = "pre";
  // A tree with nothing loaded leaves the text as it was, even for node 0.
  XmlTree().write_node(0, untouched);
  EXPECT_EQ(untouched, "pre");

  // std::nullopt keeps the name. The new value holds "<", so to_text has to protect it for the
  // reload to give it back.
  tree.modify_node(1, std::nullopt, "1 < 2");
  XmlTree reloaded;
  ASSERT_TRUE(reloaded.load(tree.to_text()));
  XmlNode b;
  ASSERT_TRUE(reloaded.find_node("a/b", b));
  EXPECT_EQ(b.value, "1 < 2");
}

// Bare, a ">" ends the start tag early and the reload fails; a "]]>" inside one CDATA
// section ends it early. Whatever the value, load(to_text()) gives it back.
TEST(XmlTreeText, ValuesWithMarkupRoundTrip) {
  // Values with ">" alone, "]]>" in several places, a literal CDATA section, and "<" with ">"
  // together.
  const std::string values[] = {
      "1>2", ">", "a]]>b", "]]>", "]]]>>", "x]]", "]]>]]>", "<![CDATA[x]]>", "1 < 2 > 0",
  };
  for (const auto& value : values) {
    XmlTree tree;
    ASSERT_TRUE(tree.load("<a><b>x</b><c/></a>"));
    tree.modify_node(1, std::nullopt, value);
    const std::string text = tree.to_text();
    XmlTree reloaded;
    ASSERT_TRUE(reloaded.load(text)) << value << " written as " << text;
    XmlNode b;
    ASSERT_TRUE(reloaded.find_node("a/b", b)) << value;
    EXPECT_EQ(b.value, value) << text;
    // Writing the reloaded tree gives the same text again, so the output is stable over repeated
    // round trips.
    EXPECT_EQ(reloaded.to_text(), text) << value;
  }

  // The value as it came from a reply.
  XmlTree tree;
  // A value that arrived in CDATA must be written so that its ">" does not end the tag on reload.
  ASSERT_TRUE(tree.load("<r><a><![CDATA[1>2]]></a></r>"));
  XmlTree reloaded;
  ASSERT_TRUE(reloaded.load(tree.to_text())) << tree.to_text();
  XmlNode a;
  ASSERT_TRUE(reloaded.find_node("r/a", a));
  EXPECT_EQ(a.value, "1>2");
}

TEST(XmlTreeEdit, DeleteAddAndModify) {
  XmlTree tree;
  ASSERT_TRUE(tree.load("<a><b>x</b><c k=\"1\"/></a>"));
  // Neither 0 nor the root's own number 3 can be deleted: the text is unchanged.
  tree.delete_node(0);
  tree.delete_node(3);  // the root's own number
  EXPECT_EQ(tree.to_text(), kDecl + "<a><b>x</b><c k=\"1\"></c></a>");

  tree.delete_node(1);
  EXPECT_EQ(tree.to_text(), kDecl + "<a><c k=\"1\"></c></a>");
  tree.delete_node(1);  // already deleted: nothing
  // The freed number 1 is reused. The new node is appended to the root's children and, nameless,
  // is written as "<></>".
  EXPECT_EQ(tree.add_child(0), 1);
  EXPECT_EQ(tree.to_text(), kDecl + "<a><c k=\"1\"></c><></></a>");
  // With no freed numbers left, the table grows to 4, and node_count counts that record.
  EXPECT_EQ(tree.add_child(0), 4);
  EXPECT_EQ(tree.node_count(), 4);
  // 9 is not a node, and an empty tree has no root to add to: both give -1.
  EXPECT_EQ(tree.add_child(9), -1);
  EXPECT_EQ(XmlTree().add_child(0), -1);

  // The stored attribute value has no quotes, so it is written as id=5. The empty vector in the
  // next call but one removes c's attribute.
  tree.modify_node(1, "n", "v", std::vector<XmlAttribute>{{"id", "5"}});
  tree.modify_node(0, "root");
  tree.modify_node(2, std::nullopt, std::nullopt, std::vector<XmlAttribute>{});
  EXPECT_EQ(tree.to_text(), kDecl + "<root><c></c><n id=5>v</n><></></root>");

  tree.delete_node(4);
  // Renaming a deleted node changes nothing that can be read or written.
  tree.modify_node(4, "ghost");
  XmlNode record;
  EXPECT_FALSE(tree.get_node(4, record));
  std::string kept = "keep";
  tree.write_node(4, kept);
  EXPECT_EQ(kept, "keep");

  tree.modify_node(0, "");
  // A root without a name makes to_text give nothing at all.
  EXPECT_EQ(tree.to_text(), "");  // nameless root
}

TEST(XmlTreeEdit, ReusesDeletedNumbersFirstInFirstOut) {
  // c = 1, b = 2, d = 3, a = 4; deleting b lists 2 then 1 (pre-order).
  XmlTree tree;
  ASSERT_TRUE(tree.load("<a><b><c/></b><d/></a>"));
  tree.delete_node(2);
  std::vector<XmlNode> nodes;
  std::vector<int> deleted;
  int root = 0;
  tree.export_table(nodes, deleted, root);
  EXPECT_EQ(deleted, (std::vector<int>{2, 1}));
  EXPECT_EQ(root, 4);
  // Freed numbers are handed out first in, first out: 2 goes under d (number 3), then 1 under a,
  // then the new 5.
  EXPECT_EQ(tree.add_child(3), 2);
  EXPECT_EQ(tree.add_child(0), 1);
  EXPECT_EQ(tree.add_child(0), 5);
  XmlNode a;
  ASSERT_TRUE(tree.get_node(0, a));
  // b's 2 is gone from a's list; each reused or new child is appended at the end.
  EXPECT_EQ(a.children, (std::vector<int>{3, 1, 5}));
  XmlNode reused;
  ASSERT_TRUE(tree.get_node(2, reused));
  EXPECT_EQ(reused.parent, 3);
  // A reused number comes back as a blank record under its new parent.
  EXPECT_TRUE(reused.name.empty() && reused.children.empty());
}

TEST(XmlTreeEdit, ExportImportRoundTrip) {
  XmlTree tree;
  ASSERT_TRUE(tree.load("<a><b>x</b><c><![CDATA[<y>]]></c></a>"));
  tree.delete_node(1);
  std::vector<XmlNode> nodes;
  std::vector<int> deleted;
  int root = 0;
  tree.export_table(nodes, deleted, root);

  XmlTree copy;
  // The deleted list travels with the table, so the copy reuses 1 next.
  copy.import_table(nodes, deleted, root);
  EXPECT_EQ(copy.to_text(), tree.to_text());
  // An imported tree has no source bytes.
  EXPECT_EQ(copy.source_bytes(), "");
  EXPECT_EQ(copy.check_node(1), -1);
  EXPECT_EQ(copy.add_child(0), 1);

  // Copies are independent.
  XmlTree assigned = copy;
  assigned.modify_node(0, "z");
  EXPECT_EQ(copy.node_name(0), "a");
  EXPECT_EQ(assigned.node_name(0), "z");
}

TEST(XmlTreeEdit, ChildListsGrowWhileOthersGrowToo) {
  // Children added to two parents in turn, some deleted and their numbers reused: each
  // list keeps its own entries in order.
  XmlTree tree;
  // Children get 5, 6, 7, … in turn, a gets the odd numbers and b the even ones, so under_a[3] is
  // 11.
  ASSERT_TRUE(tree.load("<r><a/><b><x/></b></r>"));  // a = 1, x = 2, b = 3, r = 4
  std::vector<int> under_a;
  std::vector<int> under_b{2};
  for (int i = 0; i < 12; ++i) {
    under_a.push_back(tree.add_child(1));
    under_b.push_back(tree.add_child(3));
  }
  const int first_deleted = under_a[3];
  tree.delete_node(first_deleted);
  tree.delete_node(2);
  under_a.erase(under_a.begin() + 3);
  under_b.erase(under_b.begin());
  // Deleted in the order 11 then 2, the first freed number, 11, is reused first and goes to the
  // end of b's list.
  EXPECT_EQ(tree.add_child(3), first_deleted);
  under_b.push_back(first_deleted);
  XmlNode a;
  XmlNode b;
  ASSERT_TRUE(tree.get_node(1, a));
  ASSERT_TRUE(tree.get_node(3, b));
  EXPECT_EQ(a.children, under_a);
  EXPECT_EQ(b.children, under_b);
}

TEST(XmlTreeEdit, ImportedNumbersAreKeptAsGiven) {
  // Nothing is validated: a record's own number is what reads give back, also where
  // it differs from its position, and what a name step leads to.
  std::vector<XmlNode> nodes(3);
  nodes[0] = {"x", "1", {}, {}, 3, 7};
  nodes[1] = {"y", "2", {{"k", "\"v\""}}, {}, 3, 1};
  nodes[2] = {"r", "", {}, {1, 2}, 0, 3};
  XmlTree tree;
  tree.import_table(nodes, {}, 3);
  XmlNode out;
  ASSERT_TRUE(tree.get_node(1, out));
  // get_node reads by position (position 1 is the x record), but the record keeps its given number
  // 7.
  EXPECT_EQ(out.number, 7);
  ASSERT_TRUE(tree.find_node("r/y", out));  // y says it is number 1: the x record
  EXPECT_EQ(out.name, "x");
  // The table grows to four records, so the new child gets 4, with the root's number 3 as parent.
  EXPECT_EQ(tree.add_child(0), 4);
  std::vector<XmlNode> exported;
  std::vector<int> deleted;
  int root = 0;
  tree.export_table(exported, deleted, root);
  ASSERT_EQ(exported.size(), 4u);
  EXPECT_EQ(exported[0].number, 7);
  EXPECT_EQ(exported[1].attributes[0].value, "\"v\"");
  EXPECT_EQ(exported[2].children, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(exported[3].number, 4);
  EXPECT_EQ(exported[3].parent, 3);
}

TEST(XmlTreeEdit, ImportedCycleStaysFinite) {
  // Nothing is validated on import; a table whose children loop back must still give
  // a finite text and a finite delete. Only the cycle is cut: r lists y twice, and y
  // is written twice, each time without x's way back to y.
  std::vector<XmlNode> nodes(3);
  nodes[0] = {"x", "", {}, {2}, 2, 1};
  // The children 0, -4 and 99 name no record and are passed over when writing.
  nodes[1] = {"y", "", {}, {1, 0, -4, 99}, 3, 2};
  nodes[2] = {"r", "", {}, {2, 2}, 0, 3};
  XmlTree tree;
  // The imported deleted list holds 7, past the table, and -1.
  tree.import_table(nodes, {7, -1}, 3);
  EXPECT_EQ(tree.to_text(), kDecl + "<r><y><x></x></y><y><x></x></y></r>");
  tree.delete_node(2);
  EXPECT_EQ(tree.check_node(1), -1);
  // Deleting y also deletes x; the freed numbers follow 7 and -1 in the list.
  EXPECT_EQ(tree.to_text(), kDecl + "<r></r>");
  // Numbers beyond the table in the imported list are passed over.
  EXPECT_EQ(tree.add_child(0), 2);
}

TEST(XmlTreeDepth, MillionDeepNestingNeitherOverflowsNorRecurses) {
  constexpr int kDepth = 1'000'000;
  std::string input;
  // Three bytes for "<a>" and four for "</a>" per level.
  input.reserve(kDepth * 7);
  for (int i = 0; i < kDepth; ++i) input += "<a>";
  for (int i = 0; i < kDepth; ++i) input += "</a>";

  XmlTree tree;
  ASSERT_TRUE(tree.load(input));
  EXPECT_EQ(tree.node_count(), kDepth);
  EXPECT_EQ(tree.to_text(), kDecl + input);

  XmlTree copy(tree);
  // The innermost element is 1 and the root is kDepth, so the root's only child is kDepth - 1.
  copy.delete_node(kDepth - 1);  // the root's only child and everything below it
  EXPECT_EQ(copy.to_text(), kDecl + "<a></a>");
  EXPECT_EQ(copy.check_node(1), -1);
  // Freed in pre-order from kDepth - 1 downward, the numbers come back in that order.
  EXPECT_EQ(copy.add_child(0), kDepth - 1);  // first deleted, first reused
  EXPECT_EQ(copy.add_child(0), kDepth - 2);
}

TEST(XmlTreeSize, LargeFlatListLoadsAndAnswersPaths) {
  constexpr int kItems = 200'000;
  std::string input = "<list>";
  for (int i = 0; i < kItems; ++i) {
    input += "<pic><id>" + std::to_string(i) + "</id><url><![CDATA[http://p/" + std::to_string(i) +
             "]]></url></pic>";
  }
  input += "</list>";
  XmlTree tree;
  ASSERT_TRUE(tree.load(input));
  // Each pic holds id, url and pic itself, plus one list root.
  EXPECT_EQ(tree.node_count(), kItems * 3 + 1);
  XmlNode root;
  ASSERT_TRUE(tree.get_node(0, root));
  ASSERT_EQ(root.children.size(), static_cast<std::size_t>(kItems));
  const int last = root.children.back();
  XmlNode url;
  // The last pic's second child is its url.
  ASSERT_TRUE(tree.find_node("<#0/<#" + std::to_string(last) + "/<@2", url));
  EXPECT_EQ(url.value, "http://p/" + std::to_string(kItems - 1));
}

}  // namespace
}  // namespace qqalbum
