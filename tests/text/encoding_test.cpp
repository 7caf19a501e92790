/*
 * Checks the conversions between UTF-8, UTF-16LE and GBK against byte-level cases: what GBK cannot
 * hold becomes one question mark, input ends at the first zero byte or zero unit, and a GBK pair
 * may have an ASCII second byte. One test re-runs this binary in a child process with a low
 * descriptor limit to show that a new thread can still convert once every descriptor is taken. A
 * last test covers the plain-ASCII check.
 */
#include "text/encoding.h"
#include "tests/support/sanitizers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace qqalbum {
namespace {

using namespace std::string_literals;

// One conversion case. The WideToAnsi and GbkToUtf8 tests reuse it with the field names as they
// stand: `utf8` holds the input bytes (UTF-16LE or GBK) and `gbk` holds the expected output.
struct Utf8Case {
  const char* label;
  std::string utf8;
  std::string gbk;
};

TEST(Utf8ToAnsi, ConvertsAndReplacesWhatGbkCannotHold) {
  const Utf8Case cases[] = {
      {"empty", "", ""},
      {"ascii", "abc <x/>", "abc <x/>"},
      {"chinese", "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},  // 中文
      {"euro sign is 0x80 in GBK", "\xE2\x82\xAC", "\x80"},
      {"emoji is one question mark",
       "a\xF0\x9F\x98\x80"
       "b",
       "a?b"},
      {"ends at the first zero byte", "ab\0cd"s, "ab"},
      {"lone continuation byte", "a\x80z", "a?z"},
      {"invalid lead byte", "a\xFFz", "a?z"},
      {"truncated sequence keeps the next ascii", "\xE4\xB8<", "?<"},
      {"truncated at the end", "a\xE4\xB8", "a?"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"encoded surrogate", "\xED\xA0\x80", "???"},
      {"korean hangul has no GBK form", "\xEA\xB0\x80", "?"},
      // ASCII runs are copied in words of eight bytes around the converted runs.
      {"character across a word edge",
       "0123456\xE4\xB8\xAD"
       "789abcdefgh",
       "0123456\xD6\xD0"
       "789abcdefgh"},
      {"bad byte after a long ascii run", "0123456789abcdef\xFF", "0123456789abcdef?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_ansi(c.utf8), c.gbk) << c.label;
  }
}

TEST(WideToAnsi, DecodesUtf16LittleEndian) {
  const Utf8Case cases[] = {
      {"ascii", "a\0b\0"s, "ab"},
      {"chinese", "\x2D\x4E\x87\x65"s, "\xD6\xD0\xCE\xC4"},
      {"ends at the zero unit", "a\0\0\0b\0"s, "a"},
      {"odd last byte ignored", "a\0b"s, "a"},
      {"surrogate pair is one question mark",
       "\x3D\xD8\x00\xDE"s
       "x\0"s,
       "?x"},
      {"unpaired high surrogate", "\x3D\xD8x\0"s, "?x"},
      {"unpaired low surrogate", "\x00\xDEx\0"s, "?x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wide_to_ansi(c.utf8), c.gbk) << c.label;
  }
}

TEST(GbkToUtf8, RoundTripsChineseAndMarksBadBytes) {
  const std::string chinese =
      "\xE7\x9B\xB8\xE5\x86\x8C \xE7\xAC\xAC\xE4\xB8\x80\xE5\xBC\xA0 "
      "\xE3\x80\x81\xE2\x80\x94\xC2\xB7\xE2\x82\xAC";  // 相册 第一张 、—·€
  // Each of these characters has a GBK form, so converting to GBK and back must give the same
  // bytes.
  EXPECT_EQ(gbk_to_utf8(utf8_to_ansi(chinese)), chinese);

  const Utf8Case cases[] = {
      {"ends at the first zero byte", "ab\0\xD6\xD0"s, "ab"},
      {"lone lead byte at the end", "a\x81", "a?"},
      {"lead byte before ascii keeps the ascii", "\x81<a", "?<a"},
      {"0xFF is no GBK byte",
       "\xFF"
       "a",
       "?a"},
      {"unassigned user area pair is one character", "\xAA\xA1x", "?x"},
      // A pair's second byte may be ASCII (0x40-0x7E): it belongs to the pair, also
      // where runs of plain ASCII are copied around it.
      {"pair with an ascii second byte",
       "ab\x81\x40"
       "cd",
       "ab\xE4\xB8\x82"
       "cd"},  // 丂
      {"pair across a word edge",
       "0123456\x81\x40"
       "89abcdefgh",
       "0123456\xE4\xB8\x82"
       "89abcdefgh"},
      {"pairs back to back", "\xD6\xD0\x81\x40", "\xE4\xB8\xAD\xE4\xB8\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gbk_to_utf8(c.utf8), c.gbk) << c.label;
  }
}

// Run by ConvertsWithoutAFreeDescriptor in a fresh process, where no conversion has
// loaded anything yet: once open_converters ran, a new thread converts names while the
// process has no descriptor left.
TEST(GbkToUtf8, DISABLED_InAFreshProcess) {
  ASSERT_NE(std::getenv("QQALBUM_FRESH_PROCESS"), nullptr);
  const std::string gbk = "\xB7\xE7\xBE\xB0";  // 风景
  const std::string utf8 = "\xE9\xA3\x8E\xE6\x99\xAF";
  ASSERT_TRUE(open_converters());
  std::vector<int> taken;
  // The loop opens /dev/null until open fails, which leaves the process with no free descriptor.
  // It must end with EMFILE, or the test would not measure a process that is out of descriptors.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  std::string to_utf8;
  std::string to_gbk;
  // The new thread converts in both directions while no descriptor is free. The descriptors are
  // given back only after the join, so both conversions ran without one.
  std::thread([&] {
    to_utf8 = gbk_to_utf8(gbk);
    to_gbk = utf8_to_ansi(utf8);
  }).join();
  for (const int fd : taken) ::close(fd);
  EXPECT_EQ(to_utf8, utf8);
  EXPECT_EQ(to_gbk, gbk);
}

TEST(GbkToUtf8, ConvertsWithoutAFreeDescriptor) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kNeedsDescriptorsOfItsOwn;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Caps the soft limit at 256 descriptors so that the child can use them all up quickly; a
    // limit that is already lower is kept.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::setenv("QQALBUM_FRESH_PROCESS", "1", 1);
    // Re-executes this same binary so that the child starts with nothing loaded, running only the
    // disabled test. The environment variable lets that test confirm it was started from here, and
    // _exit(127) reports an execv that failed.
    const char* argv[] = {"text_tests", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=GbkToUtf8.DISABLED_InAFreshProcess", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  // Retries waitpid whenever a signal interrupts it, so that the status read is the child's real
  // exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(IsPlainAscii, OnlyBytesOneToHundredTwentySeven) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},          {"<s>10.0.0.1:80</s>\x7F\x01", true}, {"0123456789abcdef\x80", false},
      {"ab\0cd"s, false},  // the conversions cut there
      {"\xD6\xD0", false},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(is_plain_ascii(text), plain) << text;
}

}  // namespace
}  // namespace qqalbum
