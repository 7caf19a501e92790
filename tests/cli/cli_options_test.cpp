/*
 * Checks the command-line parser through parse, which puts the program name in front of the
 * arguments and hands them to parse_cli as argv would arrive; each test then reads the
 * ParseResult's done flag, status, message and options. Bad input must give exactly two lines: the
 * cause, then a hint naming the help of the subcommand in use. The output-folder tests also look
 * at the disk afterwards, because parsing makes a missing output folder. Rate parsing and the
 * terminal text helpers (display width, padding, printable names) are checked against literal
 * tables.
 */
#include "cli/cli_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/terminal_text.h"
#include "tests/support/read_only_dir.h"
#include "tests/support/temp_dir.h"

namespace qqalbum::cli {
namespace {

using testing::ReadOnlyDir;
using testing::TempDir;
using testing::write_file_bytes;

// The pointers point into `args`, which is held by value and so outlives the parse_cli call; argc
// counts the added program name.
ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qqalbum-cli");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}

// Splits a message into its lines, the last newline ending the last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "x\ny\n" gives "x" and "y" with no empty third line, because the loop ends once start reaches
  // the size; "x\n\ny" keeps the empty middle line, and "" gives no lines.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(CliOptions, BadInputGetsOneLineAndAHintToTheHelp) {
  TempDir dir;
  const std::string file = (dir.path() / "plain-file").string();
  ASSERT_TRUE(write_file_bytes(file, "x"));
  const std::string out = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty expected message matches any first line, since find of "" returns 0, so the "-5" and
  // "--retries -1" cases fix only the status and the two-line shape. The 11-digit QQ number is
  // checked against the start of the echoed input only.
  const std::vector<Case> cases = {
      {{}, "A subcommand is required"},
      {{"download", "1x", "--all", "-o", out}, "not a QQ number (1 to 10 digits): 1x"},
      {{"download", "12345678901", "--all", "-o", out}, "not a QQ number (1 to 10 digits): 1234"},
      {{"download", "", "--all", "-o", out}, "not a QQ number"},
      {{"download", "-5", "--all", "-o", out}, ""},
      {{"albums", "10001 "}, "not a QQ number"},
      {{"download", "10001", "-o", out}, "give one or more album IDs, or --all"},
      {{"download", "10001", "A1", "--all", "-o", out}, "give album IDs or --all, not both"},
      {{"download", "10001", "--all", "-o", out, "--jobs", "0"},
       "--jobs takes auto or a number from 1 to 64, not: 0"},
      {{"download", "10001", "--all", "-o", out, "--jobs", "65"},
       "--jobs takes auto or a number from 1 to 64"},
      {{"download", "10001", "--all", "-o", out, "--jobs", "2x"}, "--jobs takes auto or a number"},
      {{"download", "10001", "--all", "-o", out, "--retries", "-1"}, ""},
      {{"download", "10001", "--all", "-o", out, "--name-by", "title"},
       "--name-by takes name or id"},
      {{"download", "10001", "--all", "-o", out, "--limit-rate", "fast"},
       "--limit-rate takes bytes"},
      {{"download", "10001", "--all", "-o", out, "--stall-timeout", "0"},
       "--stall-timeout takes seconds"},
      {{"download", "10001", "--all", "-o", file + "/sub"}, "cannot create output folder"},
      {{"download", "10001", "--all", "-o", file}, "output folder is not a folder"},
      {{"download", "10001", "--all", "-o", out, "--bogus"}, "--bogus"},
      {{"download", "10001", "--all", "-o", out, "--cacert", ""}, "--cacert needs a file"},
      {{"download", "10001", "--all", "-o", out, "--capath", ""}, "--capath needs a folder"},
      {{"download", "10001", "--all", "-o", out, "--cacert"}, "--cacert"},
      {{"albums", "10001", "--retries", "x"}, "--retries takes a number from 0 to 100"},
      {{"albums", "10001", "--stall-timeout", "0"}, "--stall-timeout takes seconds"},
      {{"albums", "10001", "--capath", file}, "--capath " + file + ": not a folder"},
      {{"albums", "10001", "--jobs", "4"}, "--jobs"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Each argument is followed by a space, so the trace shows the case's full command line even
    // when an argument is empty.
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ParseResult r = parse(c.args);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.status, kExitUsage);
    const std::vector<std::string> lines = lines_of(r.message);
    // ASSERT ends the whole test at the first case with another line count, because lines[1] is
    // read below.
    ASSERT_EQ(lines.size(), 2u) << r.message;
    // rfind at position 0 matches only at the start, so this checks that the first line begins
    // with the program name.
    EXPECT_EQ(lines[0].rfind("qqalbum-cli: ", 0), 0u) << r.message;
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << r.message;
    // The hint names the help of the subcommand in use.
    const std::string command = c.args.empty() ? "qqalbum-cli" : "qqalbum-cli " + c.args.front();
    // The case with no arguments has no subcommand, so its hint names the bare program.
    EXPECT_EQ(lines[1], "Try '" + command + " --help' for more information.");
    // The full usage text must never be printed for bad input; only the hint points to it.
    EXPECT_EQ(r.message.find("Usage:"), std::string::npos);
  }
}

// Paths are tried under one temporary folder: new nested folders, a trailing slash, "." and ".."
// parts, an existing folder, and a symlink to a folder are accepted; a regular file, anything
// below one, and a dangling symlink are refused.
TEST(CliOptions, AMissingOutputFolderIsMadeWithItsParents) {
  TempDir dir;
  const auto base = dir.path();
  ASSERT_TRUE(write_file_bytes((base / "file").string(), "x"));
  std::filesystem::create_directory(base / "there");
  std::filesystem::create_symlink(base / "there", base / "link-to-folder");
  std::filesystem::create_symlink(base / "gone", base / "dangling");
  struct Case {
    std::string output;   // under the temporary folder
    std::string message;  // "" when accepted
    bool folder_after;    // a folder stands at the output afterwards
  };
  const std::vector<Case> cases = {
      {"new", "", true},
      {"a/b/c", "", true},
      {"slash/", "", true},
      {"dots/./x/../y", "", true},
      {"there", "", true},
      {"link-to-folder", "", true},
      {"file", "output folder is not a folder", false},
      {"file/sub", "cannot create output folder", false},
      {"file/sub/deeper", "cannot create output folder", false},
      {"dangling", "cannot create output folder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The path is passed as built, without normalising, and output_dir must equal it exactly, so
    // "dots/./x/../y" keeps its dots.
    const std::string output = (base / c.output).string();
    const ParseResult r = parse({"download", "10001", "--all", "-o", output});
    if (c.message.empty()) {
      EXPECT_FALSE(r.done) << r.message;
      EXPECT_EQ(r.options.output_dir, output);
    } else {
      EXPECT_EQ(r.status, kExitUsage);
      EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    }
    // is_directory follows symlinks, so "link-to-folder" counts as a folder while "dangling" does
    // not.
    EXPECT_EQ(std::filesystem::is_directory(output), c.folder_after);
  }
  // Refused for another reason first: nothing is made.
  const auto untouched = base / "untouched" / "sub";
  const ParseResult bad_jobs =
      parse({"download", "10001", "--all", "--jobs", "0", "-o", untouched.string()});
  EXPECT_EQ(bad_jobs.status, kExitUsage);
  // The top of the path is checked, so not even the first missing parent may exist after a refusal
  // on --jobs.
  EXPECT_FALSE(std::filesystem::exists(base / "untouched"));
}

TEST(CliOptions, AnOutputFolderWithoutWritePermissionIsRefusedWithItsCause) {
  // Read-only for root too: a read-only mount where the tests run as root.
  ReadOnlyDir locked;
  if (!locked.unavailable().empty()) GTEST_SKIP() << locked.unavailable();
  const ParseResult r = parse({"download", "10001", "--all", "-o", locked.path().string()});
  EXPECT_EQ(r.status, kExitUsage);
  EXPECT_NE(r.message.find("output folder is not writable (read-only, or no write permission)"),
            std::string::npos)
      << r.message;
  // A path below the read-only folder fails at creation instead, and the folder must stay empty
  // afterwards.
  const ParseResult below =
      parse({"download", "10001", "--all", "-o", (locked.path() / "sub").string()});
  EXPECT_EQ(below.status, kExitUsage);
  EXPECT_NE(below.message.find("cannot create output folder"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(locked.path()));
}

TEST(CliOptions, ADownloadWithEveryOption) {
  TempDir dir;
  const std::string ca_file = (dir.path() / "ca.pem").string();
  ASSERT_TRUE(write_file_bytes(ca_file, "-----BEGIN CERTIFICATE-----\n"));
  const std::string ca_folder = (dir.path() / "certs").string();
  std::filesystem::create_directory(ca_folder);
  // The folder holds a file with only a certificate header line; the parse still succeeds, so the
  // file's contents are not checked here.
  ASSERT_TRUE(write_file_bytes(ca_folder + "/5ed36f99.0", "-----BEGIN CERTIFICATE-----\n"));
  const ParseResult r = parse({"download",
                               "1234567890",
                               "A",
                               "B",
                               "A",
                               "-o",
                               dir.path().string(),
                               "--name-by",
                               "id",
                               "-j",
                               "16",
                               "--retries",
                               "0",
                               "--limit-rate",
                               "1.5M",
                               "--stall-timeout",
                               "5",
                               "--no-progress",
                               "--json",
                               "--route-host",
                               "127.0.0.1:9",
                               "--page-host",
                               "p:1",
                               "--cacert",
                               ca_file,
                               "--capath",
                               ca_folder,
                               "-k"});
  ASSERT_FALSE(r.done) << r.message;
  const CliOptions& o = r.options;
  EXPECT_EQ(o.command, Command::download);
  EXPECT_EQ(o.qq, "1234567890");
  // The repeated "A" is dropped and the first-seen order is kept.
  EXPECT_EQ(o.album_ids, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(o.name_by_id);
  EXPECT_EQ(o.jobs, 16);
  EXPECT_EQ(o.retries, 0);
  // 1.5M is 1.5 × 1048576 = 1572864 bytes, so the suffixes count in powers of 1024.
  EXPECT_EQ(o.limit_rate, 1572864);
  EXPECT_EQ(o.stall_timeout_seconds, 5);
  EXPECT_TRUE(o.no_progress);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.route_host, "127.0.0.1:9");
  EXPECT_EQ(o.page_host, "p:1");
  EXPECT_EQ(o.cacert, ca_file);
  EXPECT_EQ(o.capath, ca_folder);
  EXPECT_TRUE(o.insecure);

  // Without -o the output folder is ".", and --jobs defaults to kAutoJobs, the same value "auto"
  // gives below.
  const ParseResult defaults = parse({"download", "1", "--all"});
  ASSERT_FALSE(defaults.done) << defaults.message;
  EXPECT_EQ(defaults.options.output_dir, ".");
  EXPECT_EQ(defaults.options.jobs, kAutoJobs);
  EXPECT_EQ(defaults.options.retries, 3);
  EXPECT_EQ(defaults.options.limit_rate, 0);
  EXPECT_EQ(defaults.options.stall_timeout_seconds, 30);
  EXPECT_FALSE(defaults.options.route_host.has_value());
  EXPECT_FALSE(defaults.options.cacert.has_value());
  EXPECT_FALSE(defaults.options.capath.has_value());
  EXPECT_FALSE(defaults.options.insecure);
  const ParseResult long_insecure = parse({"download", "1", "--all", "--insecure"});
  ASSERT_FALSE(long_insecure.done) << long_insecure.message;
  EXPECT_TRUE(long_insecure.options.insecure);
  const ParseResult automatic = parse({"download", "1", "--all", "--jobs", "auto"});
  ASSERT_FALSE(automatic.done) << automatic.message;
  EXPECT_EQ(automatic.options.jobs, kAutoJobs);

  // --help ends the parse with done set and the OK status, not the usage status, and its text must
  // name the transfer and certificate options.
  const ParseResult help = parse({"download", "--help"});
  EXPECT_TRUE(help.done);
  EXPECT_EQ(help.status, kExitOk);
  for (const char* option : {"--limit-rate", "--cacert", "--capath", "--insecure"}) {
    EXPECT_NE(help.message.find(option), std::string::npos) << option;
  }
}

TEST(CliOptions, Rates) {
  // k and K both mean 1024 (200k = 204800), g means 1073741824 (2g = 2147483648), and a leading
  // dot is allowed (.5k = 512). Zero, 0.1, a bare suffix, "kb", a sign, an exponent and an inner
  // space all give nullopt. 2000G is also refused, although its 2147483648000 bytes fit in int64.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1", 1},
      {"200k", 204800},
      {"200K", 204800},
      {"1.5M", 1572864},
      {"2g", 2147483648},
      {".5k", 512},
      {"0", std::nullopt},
      {"0.1", std::nullopt},
      {"", std::nullopt},
      {"k", std::nullopt},
      {"1kb", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"2000G", std::nullopt},
      {"1 k", std::nullopt}};
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(parse_rate(text), bytes) << text;
  }
}

TEST(TerminalText, WidthsAndPrintableNames) {
  // Wide characters such as 风 and ｈ count two columns each. The escape byte in "\x1b[2J" counts
  // none while its three printable characters count one each, and the lone "\xff" byte still
  // counts one.
  const std::vector<std::pair<std::string, std::size_t>> widths = {
      {"", 0},          {"abc", 3},     {"风景", 4}, {"a风b", 4}, {"ｈｉ", 4},
      {"e\xcc\x81", 1}, {"\x1b[2J", 3}, {"\xff", 1}, {"笑😀", 4},  {"한국", 4}};
  for (const auto& [text, width] : widths) EXPECT_EQ(display_width(text), width) << text;
  // Padding adds spaces up to the width, here 2 + 2 columns; a longer text is returned whole,
  // never cut.
  EXPECT_EQ(pad_to_width("风", 4), "风  ");
  EXPECT_EQ(pad_to_width("long", 2), "long");

  // Valid printable text passes unchanged. Each control character becomes one "?", and each byte
  // of an invalid sequence becomes its own "?", as the two bytes of the overlong sequence show.
  EXPECT_EQ(printable("风景"), "风景");
  EXPECT_EQ(printable("a\x1b[2Jb"), "a?[2Jb");
  EXPECT_EQ(printable("a\nb\rc\td"), "a?b?c?d");
  EXPECT_EQ(printable("\xc2\x9b"
                      "31m"),
            "?31m");                              // C1 control sequence introducer
  EXPECT_EQ(printable("x\xe2\x80\xa8y"), "x?y");  // line separator
  EXPECT_EQ(printable("\xc0\xaf"), "??");         // overlong "/" is no character
}

}  // namespace
}  // namespace qqalbum::cli
