/*
 * Tests download_file against a local RawListener that records each raw request and plays back
 * scripted replies, and at the end against the simulated album service. The fixture clears the
 * cookie store before and after each test and checks that the listener has a port. Its fetch
 * helper empties reports_ and then stores every progress callback as a (content_length,
 * bytes_done, elapsed_ms, bytes_this_call) tuple. The cases cover the exact request head,
 * percent-encoding of the URL, refusal of control bytes, resuming with a Range header, chunked
 * progress, never replacing a file, leaving no file after a failure, gzip decoding and its cap,
 * and cookies on each redirect hop.
 */
#include "download/file_fetcher.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "net/cookie_store.h"
#include "net/http_client.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

using testing::head_lines;
using testing::RawListener;
using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

using Report = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// Names of everything in `folder`.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // The iterator's order is unspecified, so callers only compare against lists of zero or one
  // name.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class FileFetcher : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_store_clear();
    // A port of 0 means the listener has no socket; the ASSERT ends SetUp, so the test body does
    // not run against it.
    ASSERT_NE(listener_.port(), 0);
  }
  void TearDown() override { cookie_store_clear(); }

  // Fetches `path_in_url` into `file` and collects every progress report.
  int fetch(const std::string& path_in_url, const std::filesystem::path& file,
            std::optional<std::int64_t> resume_from = std::nullopt) {
    // Tests that fetch twice, such as the resume case, read only the second call's reports.
    reports_.clear();
    return download_file(
        listener_.url(path_in_url), file.string(),
        [this](const FetchProgressInfo& info) {
          // Tuple order matters: std::get<1> is bytes_done and std::get<3> is bytes_this_call in
          // the checks below.
          reports_.emplace_back(info.content_length, info.bytes_done, info.elapsed_ms,
                                info.bytes_this_call);
        },
        resume_from);
  }

  RawListener listener_;
  TempDir folder_;
  std::vector<Report> reports_;
};

// The header lines expected right after Host, in this order, on every request; when resuming, the
// Range line follows them.
constexpr const char* kBlock[] = {
    "Accept: */*",
    "Accept-Language: zh-cn",
    "Accept-Encoding: gzip, deflate",
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)",
};

TEST_F(FileFetcher, SendsTheFixedBlockInItsOrderAndRangeWhenResuming) {
  listener_.set_reply(RawListener::reply("200 OK", "", "photo"));
  const auto file = folder_.path() / "1.jpg";
  std::vector<std::string> expected = {"GET /photo/1.jpg HTTP/1.1",
                                       "Host: 127.0.0.1:" + std::to_string(listener_.port())};
  expected.insert(expected.end(), std::begin(kBlock), std::end(kBlock));

  ASSERT_EQ(fetch("/photo/1.jpg", file), 0);
  EXPECT_EQ(head_lines(listener_.last_request()), expected);

  // Resuming appends to the named file, and bytes done start at the offset.
  listener_.set_reply(RawListener::reply("206 Partial Content", "", "-rest"));
  ASSERT_EQ(fetch("/photo/1.jpg", file, 5), 0);
  // The Range line has no blank after the colon and comes after the fixed block.
  expected.push_back("Range:bytes=5-");
  EXPECT_EQ(head_lines(listener_.last_request()), expected);
  EXPECT_EQ(read_file_bytes(file), "photo-rest");
  ASSERT_EQ(reports_.size(), 1u);
  // bytes_done counts the offset: 5 already on disk + 5 received = 10, while bytes_this_call
  // counts only this call's 5.
  EXPECT_EQ(std::get<1>(reports_[0]), 10);
  EXPECT_EQ(std::get<3>(reports_[0]), 5);
}

TEST_F(FileFetcher, EncodesBlanksAndHighBytesOfTheUrl) {
  struct Case {
    const char* path;
    const char* target;
  };
  const Case cases[] = {
      {"/\xcf\xe0 \xb2\xe1/1%20.jpg", "/%CF%E0%20%B2%E1/1%20.jpg"},
      // The GBK bytes of a photo name from a gb2312 reply, never re-encoded as UTF-8.
      {"/img/\xd5\xd5\xc6\xac.jpg", "/img/%D5%D5%C6%AC.jpg"},
  };
  listener_.set_reply(RawListener::reply("200 OK", "", "photo"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(fetch(c.path, folder_.path() / "1.jpg"), 0);
    // Removed after each fetch, because a second fetch to an existing path would be refused as
    // taken.
    std::filesystem::remove(folder_.path() / "1.jpg");
    EXPECT_EQ(head_lines(listener_.last_request()).front(),
              std::string("GET ") + c.target + " HTTP/1.1");
  }
}

TEST_F(FileFetcher, AUrlHoldingAControlByteSendsNothing) {
  const std::string host_port = "127.0.0.1:" + std::to_string(listener_.port());
  const std::string url = listener_.url("/c.jpg");
  // CR or LF before the URL, after it, or inside the host part, and a trailing DEL byte: each must
  // make download_file return -1.
  const std::string cases[] = {
      "\r\nX-Injected: 1\r\n" + url,
      "\n" + url,
      url + "\r\n",
      "http://" + host_port + "\rX-Injected: 1/c.jpg",
      url + "\x7f",
  };
  const auto file = folder_.path() / "c.jpg";
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(download_file(bad, file.string()), -1);
  }
  // Checked after all cases: none of them reached the listener or left a file.
  EXPECT_TRUE(listener_.requests().empty());
  EXPECT_TRUE(folder_names(folder_.path()).empty());
}

TEST_F(FileFetcher, ResumingAMissingFileCreatesIt) {
  listener_.set_reply(RawListener::reply("206 Partial Content", "", "tail"));
  const auto file = folder_.path() / "new.jpg";
  ASSERT_EQ(fetch("/p.jpg", file, 100), 0);
  EXPECT_EQ(read_file_bytes(file), "tail");
  ASSERT_EQ(reports_.size(), 1u);
  // With offset 100 on a missing file, the file holds only the 4 tail bytes, content_length is the
  // body's 4, and bytes_done is 100 + 4 = 104.
  EXPECT_EQ(reports_[0], Report(4, 104, std::get<2>(reports_[0]), 4));
}

TEST_F(FileFetcher, ReportsEveryChunkOfAtMost10240Bytes) {
  std::string body(25000, '\0');
  // The values i * 7 wrap modulo 256, so the body holds every byte value including zeros, and a
  // chunk written out of place would not compare equal.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  listener_.set_reply(RawListener::reply("200 OK", "", body));
  const auto file = folder_.path() / "big.jpg";

  ASSERT_EQ(fetch("/big.jpg", file), 0);
  EXPECT_EQ(read_file_bytes(file), body);
  // 25000 bytes in chunks of at most 10240 need at least three reports: 10240, 10240 and 4520.
  ASSERT_GE(reports_.size(), 3u);
  std::int64_t previous = 0;
  for (const auto& [length, done, elapsed, fetched] : reports_) {
    EXPECT_EQ(length, 25000);
    EXPECT_GT(done, previous);
    EXPECT_LE(done - previous, 10240);
    EXPECT_GT(elapsed, 0);  // 10 stands in for 0
    // Without an offset, bytes this call and bytes done are the same count.
    EXPECT_EQ(fetched, done);
    previous = done;
  }
  EXPECT_EQ(previous, 25000);
}

TEST_F(FileFetcher, SavesTheBodyWhateverTheStatus) {
  listener_.set_reply(RawListener::reply("404 Not Found", "", "error page"));
  const auto file = folder_.path() / "gone.jpg";
  // The HTTP status is not judged here: a 404 still returns 0 and the error page is saved as the
  // file.
  EXPECT_EQ(fetch("/gone.jpg", file), 0);
  EXPECT_EQ(read_file_bytes(file), "error page");
}

TEST_F(FileFetcher, AnEmptyBodyMakesAnEmptyFileWithoutProgress) {
  const auto file = folder_.path() / "empty.jpg";
  listener_.set_reply(RawListener::reply("200 OK", "", ""));

  EXPECT_EQ(fetch("/empty.jpg", file), 0);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  // No byte arrived, so the callback never ran, yet the empty file was still made.
  EXPECT_TRUE(reports_.empty());
}

TEST_F(FileFetcher, NeverReplacesAFileThatStandsAtThePath) {
  struct Case {
    const char* what;
    bool before;     // the file is there before the fetch starts
    bool read_only;  // and cannot be written
  };
  const Case cases[] = {
      {"there before", true, false},
      {"read-only", true, true},
      {"written during the fetch", false, false},
  };
  // 30000 bytes take several chunks, so the callback runs before the transfer ends and the third
  // case can create the file in the middle of it.
  listener_.set_reply(RawListener::reply("200 OK", "", std::string(30000, 'p')));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = folder_.path() / "taken.jpg";
    if (c.before) write_file_bytes(file, "the user's own");
    if (c.read_only) {
      std::filesystem::permissions(
          file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    }
    const int result =
        download_file(listener_.url("/p.jpg"), file.string(), [&](const FetchProgressInfo&) {
          // In the first two cases the file is already there and this does nothing; in the third
          // it plants the file during the fetch.
          if (!std::filesystem::exists(file)) {
            write_file_bytes(file, "the user's own");
          }
        });
    EXPECT_EQ(result, kFetchNameTaken);
    EXPECT_EQ(read_file_bytes(file), "the user's own");
    // Only the user's file remains, so the fetch left no other name behind either.
    EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{"taken.jpg"});
    // Owner permissions are restored before removal so the next case starts with no file at the
    // path.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    std::filesystem::remove(file);
  }
}

TEST_F(FileFetcher, AReplyWithoutContentLengthReportsZero) {
  // Ends when the server closes the connection.
  listener_.set_reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length here");
  const auto file = folder_.path() / "open.jpg";

  EXPECT_EQ(fetch("/open.jpg", file), 0);
  EXPECT_EQ(read_file_bytes(file), "no length here");
  ASSERT_FALSE(reports_.empty());
  // Without Content-Length, every report gives 0 as the length.
  for (const Report& report : reports_) EXPECT_EQ(std::get<0>(report), 0);
}

TEST_F(FileFetcher, AFailedFetchLeavesNoFileAndAnExistingOneUntouched) {
  struct Case {
    const char* what;
    std::string reply;
  };
  const Case cases[] = {
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten b"},
      {"redirect to file", RawListener::reply("302 Found", "Location: file:///etc/passwd\r\n", "")},
      {"redirect to ftp", RawListener::reply("302 Found", "Location: ftp://127.0.0.1/x\r\n", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    listener_.set_reply(c.reply);
    const auto fresh = folder_.path() / "fresh.jpg";
    const auto existing = folder_.path() / "existing.jpg";
    write_file_bytes(existing, "keep me");

    EXPECT_EQ(fetch("/p.jpg", fresh), -1);
    // Fetching onto an existing file fails the same way, and the checks below show it kept its
    // bytes and no other name was left.
    EXPECT_EQ(fetch("/p.jpg", existing), -1);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(read_file_bytes(existing), "keep me");
    EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{"existing.jpg"});
  }
}

TEST_F(FileFetcher, FailsWhenTheFileCannotBeWritten) {
  listener_.set_reply(RawListener::reply("200 OK", "", "photo"));
  // The parent folder "missing" does not exist, so the file cannot be opened.
  EXPECT_EQ(fetch("/p.jpg", folder_.path() / "missing" / "p.jpg"), -1);
  // A full disk: every write fails, which is a failure and not a success.
  if (std::filesystem::exists("/dev/full")) {
    // An existing path without an offset is refused as taken, so offset 0 is given to have the
    // writes reach the device.
    EXPECT_EQ(fetch("/p.jpg", "/dev/full", 0), -1);
  }
}

TEST_F(FileFetcher, KeepGoingIsPolledWhileNothingArrivesAndFalseAbortsAtOnce) {
  struct Case {
    const char* what;
    std::string reply;
    bool stall;  // no byte of a reply at all
  };
  const Case cases[] = {
      {"before the reply", "", true},
      {"in the middle of the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'p'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own listener, so stalling and holding open do not touch the fixture's
    // listener.
    RawListener listener;
    listener.set_stall(c.stall);
    listener.set_reply(c.reply);
    // The connection is never closed, so only keep_going can end the transfer.
    listener.set_hold_open(true);
    const auto file = folder_.path() / "held.jpg";
    int polls = 0;
    // keep_going returns true on polls 1 and 2 and false on poll 3; exactly 3 polls shows the
    // abort follows the first false with no further poll.
    const int result = download_file(listener.url("/held.jpg"), file.string(), {}, std::nullopt,
                                     [&polls] { return ++polls < 3; });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(polls, 3);
    // Even after 20000 body bytes arrived in the second case, nothing is left in the folder.
    EXPECT_TRUE(folder_names(folder_.path()).empty());
  }
}

TEST_F(FileFetcher, SavesTheLongestNameTheFolderHolds) {
  const long name_max = ::pathconf(folder_.path().c_str(), _PC_NAME_MAX);
  // Folders whose names may be shorter than 255 bytes cannot hold the name below.
  if (name_max < 255) GTEST_SKIP() << "file names up to " << name_max << " bytes";
  listener_.set_reply(RawListener::reply("200 OK", "", "photo"));
  // 251 + ".jpg" = 255 bytes, the longest name allowed; only that name may remain after the fetch.
  const std::string name = std::string(251, 'n') + ".jpg";
  ASSERT_EQ(fetch("/p.jpg", folder_.path() / name), 0);
  EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{name});
  EXPECT_EQ(read_file_bytes(folder_.path() / name), "photo");
}

TEST_F(FileFetcher, DecodesAGzipBody) {
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\x28\xc8\xc8\x2f"
      "\xc9\x57\x48\xaa\x2c\x49\x2d\x56\x48\x19\x15\x1b\x15\x1b\x15\x1b\x56\x62\x00\x7a\x5f\xfd"
      "\x1f\xe8\x03\x00\x00";
  listener_.set_reply(RawListener::reply("200 OK", "Content-Encoding: gzip\r\n",
                                         std::string(kGzip, sizeof(kGzip) - 1)));
  const auto file = folder_.path() / "gz.jpg";

  ASSERT_EQ(fetch("/gz.jpg", file), 0);
  std::string expected;
  // 50 copies of a 20-byte phrase: 1000 bytes expected after decoding.
  for (int i = 0; i < 50; ++i) expected += "decoded photo bytes ";
  EXPECT_EQ(read_file_bytes(file), expected);
  // The request's line stays exactly as in the fixed block, and only once.
  const std::string request = listener_.last_request();
  const std::size_t at = request.find("Accept-Encoding:");
  // The fetcher adds no Accept-Encoding of its own for decoding; the fixed block's line is the
  // only one.
  EXPECT_EQ(request.find("Accept-Encoding:", at + 1), std::string::npos);
}

// `bytes` in one gzip member.
std::string gzip(const std::string& bytes) {
  z_stream stream{};
  // A window size of 15 + 16 asks zlib for a gzip wrapper instead of a zlib one.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the whole output, so one deflate call with Z_FINISH can write it
  // all.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Trimmed to the bytes actually written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST_F(FileFetcher, ADecodedBodyOverTheCapLeavesNoFile) {
  // gzip of gzip: a few KB on the wire, over the cap once decoded.
  const std::string bomb = gzip(gzip(std::string(kMaxDecodedBytes + 1, '\0')));
  // The stream must stay small on the wire, so the failure comes from the decoded size and not
  // from the transfer.
  ASSERT_LT(bomb.size(), 1u << 20);
  listener_.set_reply(RawListener::reply("200 OK", "Content-Encoding: gzip, gzip\r\n", bomb));
  EXPECT_EQ(download_file(listener_.url("/bomb.jpg"), (folder_.path() / "bomb.jpg").string()), -1);
  EXPECT_TRUE(folder_names(folder_.path()).empty());
}

TEST_F(FileFetcher, ABodyThatCannotBeDecodedIsSavedAsSent) {
  struct Case {
    const char* encoding;
    std::string body;
  };
  const Case cases[] = {
      {"foo", "plain photo bytes"},
      {"gzip", "\xff\xd8\xff\xe0 a JPEG labelled gzip"},
      {"gzip, br", gzip("compressed twice, once unknown")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    listener_.set_reply(RawListener::reply(
        "200 OK", std::string("Content-Encoding: ") + c.encoding + "\r\n", c.body));
    const auto file = folder_.path() / "as_sent.jpg";
    // Cleared so the next case is not refused as a taken name.
    std::filesystem::remove(file);
    EXPECT_EQ(fetch("/as_sent.jpg", file), 0);
    EXPECT_EQ(read_file_bytes(file), c.body);
    EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{"as_sent.jpg"});
    ASSERT_FALSE(reports_.empty());
    // The last bytes_done equals the size on the wire, since nothing was decoded.
    EXPECT_EQ(std::get<1>(reports_.back()), static_cast<std::int64_t>(c.body.size()));
  }
}

TEST_F(FileFetcher, EachRedirectHopCarriesTheCookiesOfItsOwnHost) {
  const std::string port = std::to_string(listener_.port());
  cookie_store_set("http://127.0.0.1", "first", "1");
  cookie_store_set("http://localhost", "second", "2");
  listener_.set_replies({
      RawListener::reply("302 Found", "Location: http://localhost:" + port + "/b.jpg\r\n", "moved"),
      RawListener::reply("200 OK", "", "photo"),
  });
  const auto file = folder_.path() / "hop.jpg";
  ASSERT_EQ(fetch("/a.jpg", file), 0);
  EXPECT_EQ(read_file_bytes(file), "photo");
  const std::vector<std::string> requests = listener_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The Cookie line comes last in the head, after the fixed block, and each hop carries only its
  // own host's cookie.
  EXPECT_EQ(head_lines(requests[0]).back(), "Cookie: first=1");
  EXPECT_EQ(head_lines(requests[1]).back(), "Cookie: second=2");
}

TEST_F(FileFetcher, FollowsRedirectsAndCarriesTheHostsCookies) {
  // The text after ';' is an attribute, so the request carries only "sid=abc".
  cookie_store_set("http://127.0.0.1", "sid", "abc; path=/");
  listener_.set_replies({
      RawListener::reply("302 Found", "Location: /real.jpg\r\n", ""),
      RawListener::reply("200 OK", "", "real photo"),
  });
  const auto file = folder_.path() / "r.jpg";

  ASSERT_EQ(fetch("/moved.jpg", file), 0);
  EXPECT_EQ(read_file_bytes(file), "real photo");
  const std::vector<std::string> requests = listener_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The relative Location is resolved against the first request's host.
  EXPECT_EQ(head_lines(requests[1]).front(), "GET /real.jpg HTTP/1.1");
  EXPECT_EQ(head_lines(requests[0]).back(), "Cookie: sid=abc");
}

TEST(FileFetcherAgainstService, SavesWholeBodiesAndNothingOfBrokenOnes) {
  sim::AlbumService service;
  ASSERT_TRUE(service.start());
  TempDir folder;
  struct Case {
    const char* path;
    int result;
    std::int64_t reported_length;  // in every progress report
  };
  // The query flags ask the service to drop the length, gzip the body, cut it at 20000 bytes, or
  // claim 90000 bytes; a reported length of -1 skips the length check.
  const Case cases[] = {
      {"/blob/200000.jpg", 0, 200000},
      {"/blob/50000.jpg?qqsim_nolength=1", 0, 0},
      {"/blob/50000.jpg?qqsim_gzip=1", 0, -1},  // the compressed length, not checked
      {"/blob/50000.jpg?qqsim_cut=20000", -1, 50000},
      {"/blob/50000.jpg?qqsim_lie_length=90000", -1, 90000},
      {"/blob/0.jpg", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = folder.path() / "photo.jpg";
    std::error_code ignored;
    // The error_code overload keeps a missing file from throwing.
    std::filesystem::remove(file, ignored);
    std::vector<std::int64_t> lengths;
    const int result = download_file(
        "http://" + service.host_port() + c.path, file.string(),
        [&](const FetchProgressInfo& info) { lengths.push_back(info.content_length); });
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(read_file_bytes(file), service.expected_body(c.path));
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    if (c.reported_length >= 0) {
      for (std::int64_t length : lengths) EXPECT_EQ(length, c.reported_length);
    }
    // A success leaves exactly the one photo file, a failure leaves nothing.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}),
              c.result == 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace qqalbum
