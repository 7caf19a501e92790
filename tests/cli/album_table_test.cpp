// The `albums` command: cells cut to a terminal's width, JSON that keeps whole values and
// numbers, names as the service sent them, and a failed list that says why.

#include "cli/album_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/terminal_text.h"
#include "net/http_client.h"
#include "tests/cli/cli_support.h"
#include "tests/support/raw_listener.h"
#include "tools/album_service/album_service.h"

namespace qqalbum::cli {
namespace {

TEST(TerminalText, ElidedToAWidthByWholeCharacters) {
  const std::string dots = "\u2026";
  const struct {
    std::string text;
    std::size_t columns;
    std::string expected;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab" + dots},
      {"风景", 4, "风景"},
      {"风景x", 4, "风" + dots},  // a wide character never straddles the edge
      {"a风景", 4, "a风" + dots},
      {"笑😀x", 4, "笑" + dots},
      {"e\xcc\x81"
       "e\xcc\x81",
       2,
       "e\xcc\x81"
       "e\xcc\x81"},  // combining marks take no column
      {std::string(5000, 'x'), 64, std::string(63, 'x') + dots},
      // Zero-width characters alone cannot make a cell long: cut by bytes too.
      {std::string(3000, '\x01'), 64, std::string(1021, '\x01') + dots},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " / " + std::to_string(c.columns));
    const std::string elided = elide_to_width(c.text, c.columns);
    EXPECT_EQ(elided, c.expected);
    EXPECT_LE(display_width(elided), c.columns);
  }
}

AlbumRow row(std::string name, std::string count) {
  AlbumRow r;
  r.album_id = "A" + count;
  r.name = std::move(name);
  r.photo_count = std::move(count);
  return r;
}

// One 32 MiB name once padded every row of the table to its width; the table now cuts
// it, while JSON keeps every value whole.
TEST(AlbumTable, AHugeNameIsCutInTheTableAndWholeInJson) {
  const std::string huge(32u * 1024u * 1024u, 'n');
  const std::vector<AlbumRow> rows = {row(huge, "1"), row("short", "2")};
  std::istringstream table(album_table(rows));
  std::string line;
  int lines = 0;
  while (std::getline(table, line)) {
    ++lines;
    EXPECT_LE(display_width(line), 5 * (kMaxCellColumns + 2)) << line.substr(0, 80);
  }
  EXPECT_EQ(lines, 3);
  EXPECT_NE(album_table(rows).find(std::string(kMaxCellColumns - 1, 'n') + "\u2026"),
            std::string::npos);

  const auto array = nlohmann::json::parse(album_json(rows));
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0].at("name"), huge);
}

TEST(AlbumTable, PhotoCountsAreJsonNumbersOrNull) {
  const struct {
    std::string text;
    nlohmann::json expected;
  } cases[] = {
      {"5", 5},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", nullptr},  // beyond 64 bits
      {"", nullptr},
      {"12abc", nullptr},
      {"-1", nullptr},
      {" 3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto array = nlohmann::json::parse(album_json({row("x", c.text)}));
    EXPECT_EQ(array[0].at("photo_count"), c.expected);
  }
}

class AlbumsCommand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  test::CliRun run(std::vector<std::string> args) {
    return test::run_in_process(std::move(args), service_.host_port());
  }
  sim::AlbumService service_;
};

// The table and JSON print a utf-8 reply's names as sent, not through GBK ("笑脸?").
TEST_F(AlbumsCommand, NamesPrintAsTheServiceSentThem) {
  const test::CliRun table = run({"albums", sim::kUtf8Qq});
  ASSERT_EQ(table.status, kExitOk) << table.err;
  EXPECT_NE(table.out.find("笑脸😀"), std::string::npos) << table.out;
  const test::CliRun json = run({"albums", sim::kUtf8Qq, "--json"});
  ASSERT_EQ(json.status, kExitOk) << json.err;
  const auto array = nlohmann::json::parse(json.out);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[1].at("name"), "笑脸😀");
  EXPECT_EQ(array[1].at("photo_count"), 2);
}

TEST_F(AlbumsCommand, AListThatCannotBeHadSaysWhy) {
  testing::RawListener big;
  ASSERT_NE(big.port(), 0);
  big.set_reply(testing::RawListener::reply("200 OK", "", std::string(kMaxReplyBytes + 1, ' ')));
  testing::RawListener many;
  ASSERT_NE(many.port(), 0);
  std::string albums = "<data>";
  for (std::size_t i = 0; i <= kMaxAlbums; ++i) albums += "<album/>";
  many.set_reply(testing::RawListener::reply("200 OK", "", albums + "</data>"));
  int closed_port = 0;
  {
    testing::RawListener gone;
    closed_port = gone.port();
  }
  sim::Fault server_error;
  server_error.status = 500;
  service_.set_fault("/10007/16", server_error);
  const std::string prefix = "qqalbum-cli: cannot list the albums of ";
  const struct {
    const char* label;
    std::string qq;
    std::string album_host;  // advertised in the route reply; "" for the service itself
    std::string route_host;  // "" for the service
    std::string message;
  } cases[] = {
      {"route refused", "10001", "", "127.0.0.1:" + std::to_string(closed_port),
       prefix + "10001: the route lookup: Failed to connect to 127.0.0.1 port"},
      {"no server", sim::kNoRouteQq, "", "",
       prefix + "10004: the route reply names no album-list server (<p> tag)\n"},
      {"HTTP 500", sim::kGbkUrlQq, "", "", prefix + "10007: HTTP 500\n"},
      {"not XML", sim::kNotXmlQq, "", "", prefix + "10006: the album list reply is not XML\n"},
      {"over the cap", "10001", "127.0.0.1:" + std::to_string(big.port()), "",
       prefix + "10001: the reply is larger than 64 MiB\n"},
      {"more albums than the cap", "10001", "127.0.0.1:" + std::to_string(many.port()), "",
       prefix + "10001: the album list names more than 100000 albums\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service_.set_advertised_host(c.album_host);
    const test::CliRun r = test::run_in_process(
        {"albums", c.qq}, c.route_host.empty() ? service_.host_port() : c.route_host);
    EXPECT_EQ(r.status, kExitNotListed);
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  service_.set_advertised_host("");
}

}  // namespace
}  // namespace qqalbum::cli
