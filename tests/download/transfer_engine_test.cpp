#include "download/transfer_engine.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/forked.h"
#include "tests/support/nginx_server.h"
#include "tests/support/raw_listener.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using testing::head_lines;
using testing::RawListener;
using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

// Hands out fixed requests in order and keeps every result.
class ListSource : public TransferSource {
 public:
  explicit ListSource(std::vector<TransferRequest> requests) : requests_(std::move(requests)) {}
  std::optional<TransferRequest> next() override {
    if (next_ >= requests_.size()) return std::nullopt;
    return requests_[next_++];
  }
  bool exhausted() const override { return next_ >= requests_.size(); }
  void finished(const TransferRequest& request, const TransferResult& result) override {
    results[request.tag] = result;
  }
  void received(std::size_t, std::int64_t bytes) override { received_bytes += bytes; }
  void tick() override {
    ++ticks;
    if (abort_at_tick > 0 && ticks >= abort_at_tick) abort = 1;
  }

  std::map<std::size_t, TransferResult> results;
  std::int64_t received_bytes = 0;
  int ticks = 0;
  int abort_at_tick = 0;
  volatile std::sig_atomic_t abort = 0;

 private:
  std::vector<TransferRequest> requests_;
  std::size_t next_ = 0;
};

TransferSettings quick_settings(int retries = 3) {
  TransferSettings settings;
  settings.jobs = 2;
  settings.retries = retries;
  settings.backoff_base = std::chrono::milliseconds(1);
  return settings;
}

// `count` requests for blobs of `bytes` bytes from the service at `host_port`, each into
// its own .part file in `dir` (tag i into "p<i>.part").
std::vector<TransferRequest> blob_requests(const std::string& host_port, const TempDir& dir,
                                           int count, std::int64_t bytes) {
  std::vector<TransferRequest> requests;
  for (int i = 0; i < count; ++i) {
    requests.push_back(
        {static_cast<std::size_t>(i),
         "http://" + host_port + "/blob/" + std::to_string(bytes) + ".jpg?n=" + std::to_string(i),
         dir.path() / ("p" + std::to_string(i) + ".part")});
  }
  return requests;
}

std::string gzip_bytes(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The Range line of a raw request; "" when it has none.
std::string range_line(const std::string& request) {
  for (const std::string& line : head_lines(request)) {
    if (line.rfind("Range:", 0) == 0) return line;
  }
  return {};
}

struct Exchange {
  const char* what;
  std::string part_before;           // the .part file's bytes before the run; none when empty
  bool proven;                       // validators of a 10-byte photo "v1" kept beside it
  std::vector<std::string> replies;  // in order, one per connection
  int retries;
  TransferOutcome outcome;
  std::string part_after;           // the .part file's bytes after the run
  std::vector<std::string> ranges;  // the Range line of each request ("" for none)
  std::string reason;               // of a failure
  // The length the validators record as on the disk; -1: all of part_before.
  std::int64_t durable = -1;
};

TEST(TransferEngine, ResumesRestartsRetriesAndFailsAsTheReplyAsks) {
  const auto r = [](const std::string& status, const std::string& headers,
                    const std::string& body) { return RawListener::reply(status, headers, body); };
  const std::vector<Exchange> cases = {
      {"a matching 206 continues the file",
       "HELLO",
       true,
       {r("206 Partial Content", "Content-Range: bytes 5-9/10\r\n", "WORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-"},
       ""},
      {"a 200 to a Range request starts over",
       "HELLO",
       true,
       {r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-"},
       ""},
      {"a 206 of another piece asks again for the whole photo",
       "HELLO",
       true,
       {r("206 Partial Content", "Content-Range: bytes 0-9/10\r\n", "HELLOWORLD"),
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      {"a 206 without Content-Range asks again for the whole photo",
       "HELLO",
       true,
       {r("206 Partial Content", "", "WORLD"), r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      {"a 416 asks again for the whole photo",
       "HELLO",
       true,
       {r("416 Range Not Satisfiable", "", ""), r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      // A crash keeps the size of a file whose last bytes never reached the disk (they
      // read back as zeros, or as what was there): only what was flushed is continued.
      {"bytes past what was recorded as on the disk are cut off before the Range",
       std::string("HEL\0\0", 5),
       true,
       {r("206 Partial Content", "Content-Range: bytes 3-9/10\r\n", "LOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=3-"},
       "",
       3},
      {"validators that record nothing as on the disk (an older run's) start over",
       "HELLO",
       true,
       {r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {""},
       "",
       0},
      // A whole .part (a stopped run's, taken back before it landed): asked past its end
      // it would get a 416 and the whole photo again.
      {"a whole .part with its proof asks again for its last byte only",
       "HELLOWORLD",
       true,
       {r("206 Partial Content", "Content-Range: bytes 9-9/10\r\n", "D")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=9-"},
       ""},
      {"503 twice, then the photo",
       "",
       false,
       {r("503 Service Unavailable", "", "busy"), r("503 Service Unavailable", "", "busy"),
        r("200 OK", "", "PHOTO")},
       3,
       TransferOutcome::complete,
       "PHOTO",
       {"", "", ""},
       ""},
      {"429 is retried too",
       "",
       false,
       {r("429 Too Many Requests", "", ""), r("200 OK", "", "PHOTO")},
       3,
       TransferOutcome::complete,
       "PHOTO",
       {"", ""},
       ""},
      {"retries run out",
       "",
       false,
       {r("500 Internal Server Error", "", "oops")},
       2,
       TransferOutcome::failed,
       "",
       {"", "", ""},
       "HTTP 500"},
      {"a body cut short is continued from what arrived",
       "",
       false,
       {"HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10\r\nConnection: "
        "close\r\n\r\nHELLO",
        r("206 Partial Content", "Content-Range: bytes 5-9/10\r\n", "WORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"", "Range:bytes=5-"},
       ""},
      {"a 404 fails at once and its page is not kept",
       "",
       false,
       {r("404 Not Found", "", "<html>not here</html>")},
       3,
       TransferOutcome::failed,
       "",
       {""},
       "HTTP 404"},
      {"a 206 nobody asked for fails",
       "",
       false,
       {r("206 Partial Content", "Content-Range: bytes 0-4/10\r\n", "HELLO")},
       3,
       TransferOutcome::failed,
       "",
       {""},
       "HTTP 206 without a Range request"},
      {"a .part that nothing proves is fetched whole",
       "HELLO",
       false,
       {r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {""},
       ""},
      {"a body cut short without a validator starts over",
       "",
       false,
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nHELLO",
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"", ""},
       ""},
      {"a 206 that stops before the photo's end asks for the whole photo",
       "HELLO",
       true,
       {r("206 Partial Content", "Content-Range: bytes 5-8/10\r\n", "WORL"),
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      {"a 206 of another length than the photo's asks for the whole photo",
       "HELLO",
       true,
       {r("206 Partial Content", "Content-Range: bytes 5-11/12\r\n", "WORLD!!"),
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      {"a 206 closed early without Content-Length asks for the whole photo",
       "HELLO",
       true,
       {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nConnection: "
        "close\r\n\r\nWO",
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      {"a 206 whose body runs past its range asks for the whole photo",
       "HELLO",
       true,
       {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nConnection: "
        "close\r\n\r\nWORLD and more",
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      // Cut short, each of these would otherwise be continued from the bytes it left.
      {"a cut 206 that starts before the asked offset leaves none of its bytes",
       "HELLO",
       true,
       {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-9/10\r\nContent-Length: "
        "7\r\nConnection: close\r\n\r\nLO",
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      {"a cut 206 that stops before the photo's end starts over from zero",
       "HELLO",
       true,
       {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-8/10\r\nContent-Length: "
        "4\r\nConnection: close\r\n\r\nWO",
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      // Bodies that libcurl calls whole though they do not come to the length announced
      // (a chunked body ignores its Content-Length; a 206's Content-Length may say less
      // than its range): only the length check at the end keeps them from being a photo.
      {"a chunked body short of its Content-Length starts over",
       "",
       false,
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\nConnection: "
        "close\r\n\r\n5\r\nHELLO\r\n0\r\n\r\n",
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"", ""},
       ""},
      {"a chunked body past its Content-Length starts over",
       "",
       false,
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\nConnection: "
        "close\r\n\r\nC\r\nHELLOWORLD!!\r\n0\r\n\r\n",
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"", ""},
       ""},
      {"a 206 whose Content-Length stops short of its range starts over",
       "HELLO",
       true,
       {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: "
        "3\r\nConnection: close\r\n\r\nWOR",
        r("200 OK", "", "HELLOWORLD")},
       3,
       TransferOutcome::complete,
       "HELLOWORLD",
       {"Range:bytes=5-", ""},
       ""},
      {"a body that never comes to its length fails, its bytes left unproven in the .part",
       "",
       false,
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\nConnection: "
        "close\r\n\r\n5\r\nHELLO\r\n0\r\n\r\n"},
       3,
       TransferOutcome::failed,
       "HELLO",
       {"", "", "", ""},
       "the body does not come to the length the server announced"},
  };
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.what);
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    listener.set_replies(c.replies);
    TempDir dir;
    const fs::path part = dir.path() / "photo.jpg.part";
    if (!c.part_before.empty()) {
      ASSERT_TRUE(write_file_bytes(part, c.part_before));
    }
    if (c.proven) {
      const auto on_disk =
          c.durable >= 0 ? c.durable : static_cast<std::int64_t>(c.part_before.size());
      ASSERT_TRUE(save_part_validators(part, {"\"v1\"", "", 10, on_disk}));
    }

    ListSource source({{7, listener.url("/p.jpg"), part}});
    TransferEngine engine(quick_settings(c.retries));
    ASSERT_TRUE(engine.run(source));

    ASSERT_EQ(source.results.count(7), 1u);
    const TransferResult& result = source.results[7];
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(read_file_bytes(part), c.part_after);
    const auto requests = listener.requests();
    // Every case is looked at, also after one went wrong.
    EXPECT_EQ(requests.size(), c.ranges.size());
    for (std::size_t i = 0; i < std::min(requests.size(), c.ranges.size()); ++i) {
      EXPECT_EQ(range_line(requests[i]), c.ranges[i]);
      // A continuation is always conditional on the photo being the same one.
      const bool conditional = requests[i].find("\r\nIf-Range: \"v1\"\r\n") != std::string::npos;
      EXPECT_EQ(conditional, !c.ranges[i].empty()) << i;
    }
  }
}

// What is no photo is retried like a 5xx and never written; a reply that only looks
// like a page but starts like a picture is the photo.
TEST(TransferEngine, AReplyThatIsNoPhotoIsRetriedAndNeverWritten) {
  using namespace std::string_literals;
  const auto r = [](const std::string& status, const std::string& headers,
                    const std::string& body) { return RawListener::reply(status, headers, body); };
  const std::string jpeg = "\xFF\xD8\xFF\xE0JFIF";
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR and more";
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  const struct {
    const char* what;
    std::vector<std::string> replies;  // the last one answers every later request
    int retries;
    TransferOutcome outcome;
    std::string part_after;
    std::size_t requests;
    std::string reason;
    FailureKind kind;
  } cases[] = {
      {"an empty 200",
       {r("200 OK", "", "")},
       1,
       TransferOutcome::failed,
       "",
       2,
       "not a photo: an empty reply",
       FailureKind::not_a_photo},
      {"an empty 200, then the photo",
       {r("200 OK", "", ""), r("200 OK", "", jpeg)},
       1,
       TransferOutcome::complete,
       jpeg,
       2,
       "",
       FailureKind::none},
      {"an empty 200 without Content-Length",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
       0,
       TransferOutcome::failed,
       "",
       1,
       "not a photo: an empty reply",
       FailureKind::not_a_photo},
      {"a 204",
       {r("204 No Content", "", "")},
       2,
       TransferOutcome::failed,
       "",
       3,
       "HTTP 204: no photo",
       FailureKind::not_a_photo},
      {"a login page",
       {r("200 OK", "Content-Type: text/html; charset=utf-8\r\n", "<html>login")},
       1,
       TransferOutcome::failed,
       "",
       2,
       "not a photo: a text/html page",
       FailureKind::not_a_photo},
      {"a short text",
       {r("200 OK", "Content-Type: Text/Plain\r\n", "busy")},
       0,
       TransferOutcome::failed,
       "",
       1,
       "not a photo: a text/plain page",
       FailureKind::not_a_photo},
      {"a login page, then the photo",
       {r("200 OK", "Content-Type: text/html\r\n", std::string(20000, 'x')),
        r("200 OK", "Content-Type: image/jpeg\r\n", jpeg)},
       1,
       TransferOutcome::complete,
       jpeg,
       2,
       "",
       FailureKind::none},
      {"a JPEG shorter than the signatures labelled as a page",
       {r("200 OK", "Content-Type: text/html\r\n", jpeg.substr(0, 4))},
       0,
       TransferOutcome::complete,
       jpeg.substr(0, 4),
       1,
       "",
       FailureKind::none},
      {"a PNG labelled as text",
       {r("200 OK", "Content-Type: text/plain\r\n", png)},
       0,
       TransferOutcome::complete,
       png,
       1,
       "",
       FailureKind::none},
      {"a WebP labelled as a page",
       {r("200 OK", "Content-Type: text/html\r\n", webp)},
       0,
       TransferOutcome::complete,
       webp,
       1,
       "",
       FailureKind::none},
      {"text of another type is the photo as sent",
       {r("200 OK", "Content-Type: application/octet-stream\r\n", "<html>")},
       0,
       TransferOutcome::complete,
       "<html>",
       1,
       "",
       FailureKind::none},
      {"a 304",
       {r("304 Not Modified", "", "")},
       3,
       TransferOutcome::failed,
       "",
       1,
       "HTTP 304",
       FailureKind::http_status},
      {"a 300 with a Location",
       {r("300 Multiple Choices", "Location: /q.jpg\r\n", "PHOTO")},
       3,
       TransferOutcome::failed,
       "",
       1,
       "HTTP 300",
       FailureKind::http_status},
      {"a 302 without a Location",
       {r("302 Found", "", "PHOTO")},
       3,
       TransferOutcome::failed,
       "",
       1,
       "HTTP 302",
       FailureKind::http_status},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    listener.set_replies(c.replies);
    TempDir dir;
    const fs::path part = dir.path() / "photo.jpg.part";
    ListSource source({{7, listener.url("/p.jpg"), part}});
    TransferEngine engine(quick_settings(c.retries));
    ASSERT_TRUE(engine.run(source));
    ASSERT_EQ(source.results.count(7), 1u);
    const TransferResult& result = source.results[7];
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(read_file_bytes(part), c.part_after);
    EXPECT_EQ(listener.requests().size(), c.requests);
  }
}

TEST(StartsLikeAPhoto, KnowsEachSignatureAndNothingShorter) {
  using namespace std::string_literals;
  const struct {
    std::string head;
    bool photo;
  } cases[] = {
      {"\xFF\xD8\xFF", true},
      {"\xFF\xD8", false},
      {std::string("\x89PNG\r\n\x1A\n", 8), true},
      {"\x89PNG\r\n", false},
      {"GIF87a", true},
      {"GIF89a", true},
      {"GIF90a", false},
      {"BM", true},
      {"RIFF\x10\0\0\0WEBP"s, true},
      {"RIFF\x10\0\0\0WAVE"s, false},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       true},
      {std::string("\0\0\0\x18"
                   "ftypmif1",
                   12),
       true},
      {std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       false},
      {"<html>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_like_a_photo(c.head), c.photo) << c.head;
}

TEST(TransferEngine, SendsThePhotoHeaderLinesOfTheWindowsFetcher) {
  RawListener listener;
  listener.set_reply(RawListener::reply("200 OK", "", "PHOTO"));
  TempDir dir;
  ListSource source({{1, listener.url("/a b/\xe6\xb9\x96.jpg"), dir.path() / "x.part"}});
  TransferEngine engine(quick_settings());
  ASSERT_TRUE(engine.run(source));
  ASSERT_EQ(listener.requests().size(), 1u);
  const auto lines = head_lines(listener.requests()[0]);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "GET /a%20b/%E6%B9%96.jpg HTTP/1.1");
  const std::vector<std::string> expected = {
      "Accept: */*", "Accept-Language: zh-cn", "Accept-Encoding: gzip, deflate",
      "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)"};
  std::vector<std::string> seen;
  for (const std::string& line : lines) {
    if (line.rfind("Host:", 0) != 0 && &line != &lines[0]) seen.push_back(line);
  }
  EXPECT_EQ(seen, expected);
}

TEST(TransferEngine, RefusesUrlsThatAreNotPlainHttp) {
  RawListener listener;
  listener.set_reply(RawListener::reply("302 Found", "Location: ftp://127.0.0.1/x\r\n", ""));
  TempDir dir;
  const std::vector<std::string> urls = {"ftp://127.0.0.1/x.jpg", "file:///etc/passwd",
                                         listener.url("/a\r\nX-Evil: 1"), listener.url("/a\tb"),
                                         listener.url("/redirect")};
  std::vector<TransferRequest> requests;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    requests.push_back({i, urls[i], dir.path() / (std::to_string(i) + ".part")});
  }
  ListSource source(requests);
  TransferEngine engine(quick_settings());
  ASSERT_TRUE(engine.run(source));
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(source.results[i].outcome, TransferOutcome::failed);
    EXPECT_EQ(read_file_bytes(dir.path() / (std::to_string(i) + ".part")), "");
  }
  // Only the redirect itself reached the listener; nothing followed it.
  EXPECT_EQ(listener.requests().size(), 1u);
}

TEST(TransferEngine, CapsADecodedBodyWhateverTheHeaderLinesSay) {
  const std::string zeros(3 << 20, '\0');
  const std::string bomb = gzip_bytes(zeros);
  const struct {
    const char* what;
    std::string encoding_lines;
  } cases[] = {
      {"one line", "Content-Encoding: gzip\r\n"},
      // libcurl decodes by every line it reads, so a later line must not lift the cap.
      {"a later identity line", "Content-Encoding: gzip\r\nContent-Encoding: identity\r\n"},
      {"a later empty line", "Content-Encoding: gzip\r\nContent-Encoding:\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawListener listener;
    listener.set_reply(RawListener::reply("200 OK", c.encoding_lines, bomb));
    TempDir dir;
    const fs::path part = dir.path() / "z.part";
    ListSource source({{1, listener.url("/z.jpg"), part}});
    TransferSettings settings = quick_settings(0);
    settings.max_decoded_bytes = 1 << 20;
    TransferEngine engine(settings);
    ASSERT_TRUE(engine.run(source));
    EXPECT_EQ(source.results[1].outcome, TransferOutcome::failed);
    EXPECT_EQ(source.results[1].reason, "decoded body larger than 1 MiB");
    EXPECT_EQ(fs::file_size(part), 0u);
  }
}

TEST(TransferEngine, GivesUpATrickleBelowTheLowSpeedLimit) {
  // One byte every 300 ms: never silent, but far below 1 KiB/s over the stall window.
  sim::AlbumService service;
  ASSERT_TRUE(service.start());
  TempDir dir;
  ListSource source({{1, "http://" + service.host_port() + "/blob/100000.jpg?qqsim_trickle=300",
                      dir.path() / "t.part"}});
  TransferSettings settings = quick_settings(0);
  settings.stall_timeout_seconds = 1;
  TransferEngine engine(settings);
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(15);
  ASSERT_TRUE(engine.run(source, [&] { return std::chrono::steady_clock::now() < give_up; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(source.results[1].outcome, TransferOutcome::failed);
  EXPECT_EQ(source.results[1].reason.rfind("timed out", 0), 0u) << source.results[1].reason;
}

// A request that times out on a connection that never brought a reply says so, on
// the first attempt as after a retry, instead of calling the server slow.
TEST(TransferEngine, ATimeOutWithoutAnyReplySaysTheServerNeverAnswered) {
  for (const int retries : {0, 1}) {
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    listener.set_stall(true);
    TempDir dir;
    ListSource source({{1, listener.url("/p.jpg"), dir.path() / "p.part"}});
    TransferSettings settings = quick_settings(retries);
    settings.stall_timeout_seconds = 1;
    TransferEngine engine(settings);
    ASSERT_TRUE(engine.run(source));
    const TransferResult& result = source.results[1];
    EXPECT_EQ(result.outcome, TransferOutcome::failed);
    EXPECT_EQ(result.kind, FailureKind::timed_out);
    EXPECT_EQ(result.reason,
              "timed out: the server never answered on this connection (nothing in 1 s)")
        << retries << " retries";
    EXPECT_EQ(listener.requests().size(), static_cast<std::size_t>(retries + 1));
  }
}

TEST(TransferEngine, HoldsOneRateBudgetForTheWholeRun) {
  // Photos small enough to sit in the socket buffers at once: a limit per transfer
  // never meets them, one budget for the run does.
  sim::AlbumService service;
  ASSERT_TRUE(service.start());
  TempDir dir;
  constexpr int kPhotos = 24;
  constexpr std::int64_t kBytes = 50000;
  ListSource source(blob_requests(service.host_port(), dir, kPhotos, kBytes));
  TransferSettings settings = quick_settings(0);
  settings.jobs = 4;
  settings.limit_rate = 400000;  // 1.2 MB in 3 s
  TransferEngine engine(settings);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.run(source));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(source.results.size(), static_cast<std::size_t>(kPhotos));
  for (const auto& [tag, result] : source.results) EXPECT_EQ(result.bytes, kBytes) << tag;
  const double rate = static_cast<double>(kPhotos * kBytes) / seconds;
  EXPECT_LE(rate, 400000 * 1.1) << seconds << " s";
}

// The album service in a child process, so that its descriptors do not count against
// the limit a test sets for this one; stopped in the destructor.
class ServiceProcess {
 public:
  ServiceProcess() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      sim::AlbumService service;
      const int port = service.start() ? service.port() : 0;
      static_cast<void>(::write(fds[1], &port, sizeof port));
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(TransferEngine, WaitsForFreeDescriptorsInsteadOfFailingPhotos) {
  ServiceProcess service;
  ASSERT_NE(service.port(), 0);
  TempDir dir;
  constexpr int kPhotos = 100;
  ListSource source(
      blob_requests("127.0.0.1:" + std::to_string(service.port()), dir, kPhotos, 2000));
  TransferSettings settings = quick_settings(0);
  settings.jobs = 64;
  // Room for a few dozen descriptors beyond those open now.
  int open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(open_now + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool ran = false;
  {
    TransferEngine engine(settings);
    ran = engine.run(source);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(ran);
  ASSERT_EQ(source.results.size(), static_cast<std::size_t>(kPhotos));
  for (const auto& [tag, result] : source.results) {
    EXPECT_EQ(result.outcome, TransferOutcome::complete) << tag << ": " << result.reason;
  }
}

// The process runs out of descriptors after the engine has started: the photo whose
// .part cannot be opened waits for one instead of failing. The descriptors are taken
// as the photo is handed out and given back at the engine's next tick, after its first
// try to open the file.
TEST(TransferEngine, APhotoWaitsForADescriptorOnceTheEngineRuns) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kNeedsDescriptorsOfItsOwn;
  class Starving : public ListSource {
   public:
    using ListSource::ListSource;
    std::optional<TransferRequest> next() override {
      auto request = ListSource::next();
      if (request) {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      }
      return request;
    }
    void tick() override {
      for (const int fd : taken) ::close(fd);
      taken.clear();
    }
    std::vector<int> taken;
  };
  const testing::ForkedResult result = testing::run_forked([]() -> std::string {
    if (std::string why = testing::lower_descriptor_limit(256); !why.empty()) return why;
    RawListener listener;
    listener.set_reply(RawListener::reply("200 OK", "", "PHOTO"));
    TempDir dir;
    Starving source({{1, listener.url("/p.jpg"), dir.path() / "p.part"}});
    TransferEngine engine(quick_settings(0));
    if (!engine.run(source)) return "the engine did not run";
    const TransferResult& end = source.results[1];
    if (end.outcome != TransferOutcome::complete) return end.reason;
    return read_file_bytes(dir.path() / "p.part") == "PHOTO" ? "" : "another file";
  });
  EXPECT_EQ(result.text, "");
}

// With --jobs auto, a server that refuses connections makes the engine use fewer. Each
// photo's three retries wait at least 50 + 100 + 200 ms, so the run outlasts the
// ramp's first window.
TEST(TransferEngine, AutoJobsBackOffFromAServerThatRefuses) {
  int closed_port = 0;
  {
    RawListener gone;
    closed_port = gone.port();
  }
  TempDir dir;
  std::vector<TransferRequest> requests;
  for (int i = 0; i < kAutoJobsStart; ++i) {
    requests.push_back({static_cast<std::size_t>(i),
                        "http://127.0.0.1:" + std::to_string(closed_port) + "/p.jpg",
                        dir.path() / ("p" + std::to_string(i) + ".part")});
  }
  ListSource source(std::move(requests));
  TransferSettings settings = quick_settings(3);
  settings.jobs = kAutoJobs;
  settings.backoff_base = std::chrono::milliseconds(100);
  TransferEngine engine(settings);
  ASSERT_TRUE(engine.run(source));
  ASSERT_EQ(source.results.size(), static_cast<std::size_t>(kAutoJobsStart));
  EXPECT_EQ(source.results[0].kind, FailureKind::connection_refused);
  EXPECT_LT(engine.connections(), kAutoJobsStart);
}

TEST(TransferEngine, WaitsWhatRetryAfterAsks) {
  RawListener listener;
  listener.set_replies({RawListener::reply("503 Service Unavailable", "Retry-After: 1\r\n", ""),
                        RawListener::reply("200 OK", "", "PHOTO")});
  TempDir dir;
  ListSource source({{1, listener.url("/p.jpg"), dir.path() / "p.part"}});
  TransferEngine engine(quick_settings());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.run(source));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(source.results[1].outcome, TransferOutcome::complete);
}

// A finished photo hands its source what proves it, for keeping beside its whole .part
// should the source leave it unmoved (a stopping run): the next run then continues it
// like any other.
// A server that says "less" (429, 503) holds back every photo of its host for the
// back-off, not only the refused one; another failure (a 500) holds back no other photo.
TEST(TransferEngine, ARefusalHoldsBackEveryPhotoOfTheHost) {
  struct Case {
    const char* status;
    bool holds;
  };
  for (const Case& c : {Case{"503 Service Unavailable", true}, Case{"429 Too Many Requests", true},
                        Case{"500 Internal Server Error", false}}) {
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    listener.set_reply(RawListener::reply(c.status, "Retry-After: 60\r\n", "busy"));
    TempDir dir;
    ListSource source({{0, listener.url("/a.jpg"), dir.path() / "a.part"},
                       {1, listener.url("/b.jpg"), dir.path() / "b.part"}});
    TransferSettings settings = quick_settings(1);
    settings.jobs = 1;
    settings.retry_after_max = std::chrono::seconds(60);
    TransferEngine engine(settings);
    // Held back: the run is stopped after a few turns of the engine with one request
    // seen; else it is stopped once the second photo asked.
    ASSERT_TRUE(engine.run(
        source, [&] { return listener.requests().size() < 2 && (!c.holds || source.ticks < 5); }));
    EXPECT_EQ(listener.requests().size(), c.holds ? 1u : 2u) << c.status;
    EXPECT_EQ(source.results[1].attempts, c.holds ? 0 : 1) << c.status;
  }
}

TEST(TransferEngine, AFinishedPhotoKeepsWhatProvesIt) {
  RawListener listener;
  const std::string photo = "\xFF\xD8\xFF" + std::string(100 * 1024, 'p');
  listener.set_reply(RawListener::reply("200 OK", "ETag: \"v1\"\r\n", photo));
  TempDir dir;
  const fs::path part = dir.path() / "p.part";
  ListSource source({{1, listener.url("/p.jpg"), part}});
  TransferEngine engine(quick_settings());
  ASSERT_TRUE(engine.run(source));
  EXPECT_EQ(source.results[1].outcome, TransferOutcome::complete);
  EXPECT_EQ(read_file_bytes(part), photo);
  const auto& proof = source.results[1].validators;
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->etag, "\"v1\"");
  EXPECT_EQ(proof->length, static_cast<std::int64_t>(photo.size()));
}

TEST(TransferEngine, AnAbortEndsRunningTransfersAndKeepsWhatArrived) {
  RawListener listener;
  listener.set_stall(true);
  TempDir dir;
  const fs::path part = dir.path() / "p.part";
  ASSERT_TRUE(write_file_bytes(part, "HEL"));
  ASSERT_TRUE(save_part_validators(part, {"\"v1\"", "", 10, 3}));
  ListSource source({{1, listener.url("/p.jpg"), part},
                     {2, listener.url("/q.jpg"), dir.path() / "q.part"},
                     {3, listener.url("/r.jpg"), dir.path() / "r.part"}});
  source.abort_at_tick = 3;
  TransferEngine engine(quick_settings());
  ASSERT_TRUE(engine.run(source, [&source] { return source.abort == 0; }));
  // Two jobs: the first two started and were aborted; the third never started.
  ASSERT_EQ(source.results.size(), 2u);
  EXPECT_EQ(source.results[1].outcome, TransferOutcome::aborted);
  EXPECT_EQ(source.results[2].outcome, TransferOutcome::aborted);
  EXPECT_EQ(read_file_bytes(part), "HEL");
}

// What ran at once is the requests that were out together, not the jobs allowed: a
// server that never answers holds every request out until all that can start did.
TEST(TransferEngine, CountsTheRequestsThatWereOutTogether) {
  struct Case {
    int photos;
    int jobs;
    int at_once;
  };
  for (const Case& c : {Case{3, 16, 3}, Case{3, 2, 2}, Case{1, 1, 1}}) {
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    listener.set_stall(true);
    TempDir dir;
    std::vector<TransferRequest> requests;
    for (int i = 0; i < c.photos; ++i) {
      requests.push_back({static_cast<std::size_t>(i),
                          listener.url("/" + std::to_string(i) + ".jpg"),
                          dir.path() / ("p" + std::to_string(i) + ".part")});
    }
    ListSource source(std::move(requests));
    TransferSettings settings = quick_settings(0);
    settings.jobs = c.jobs;
    settings.stall_timeout_seconds = 60;
    TransferEngine engine(settings);
    EXPECT_EQ(engine.most_at_once(), 0);
    ASSERT_TRUE(engine.run(
        source, [&] { return listener.requests().size() < static_cast<std::size_t>(c.at_once); }));
    EXPECT_EQ(engine.most_at_once(), c.at_once) << c.photos << " photos, --jobs " << c.jobs;
  }
}

TEST(TransferEngineHelpers, RetryAfterAndWireUrl) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(retry_after_seconds("5", now), 5);
  EXPECT_EQ(retry_after_seconds(" 0 ", now), 0);
  EXPECT_EQ(retry_after_seconds("Sun, 06 Nov 1994 08:49:47 GMT", now), 10);
  EXPECT_EQ(retry_after_seconds("Sun, 06 Nov 1994 08:49:27 GMT", now), 0);
  EXPECT_EQ(retry_after_seconds("soon", now), std::nullopt);
  EXPECT_EQ(retry_after_seconds("-3", now), std::nullopt);
  EXPECT_EQ(retry_after_seconds("", now), std::nullopt);

  EXPECT_EQ(photo_wire_url("http://h/a b.jpg"), "http://h/a%20b.jpg");
  EXPECT_EQ(photo_wire_url("HTTPS://h/x"), "https://h/x");
  EXPECT_EQ(photo_wire_url("http://h/\xba\xfe.jpg"), "http://h/%BA%FE.jpg");
  EXPECT_EQ(photo_wire_url("http://h/a\x7f"), std::nullopt);
  EXPECT_EQ(photo_wire_url("http://"), std::nullopt);
  EXPECT_EQ(photo_wire_url("gopher://h/x"), std::nullopt);
  EXPECT_EQ(photo_wire_url(""), std::nullopt);
}

}  // namespace
}  // namespace qqalbum

namespace qqalbum {
namespace {

TEST(ConnectionRamp, GrowsWhileTheRateRisesAndSettlesOrBacksOff) {
  const auto state = [](int connections, double best_rate, int best_connections, bool settled) {
    RampState s;
    s.connections = connections;
    s.best_rate = best_rate;
    s.best_connections = best_connections;
    s.settled = settled;
    return s;
  };
  const auto sample = [](double rate, bool saturated, bool refused = false, int queued = 0) {
    RampSample s;
    s.rate = rate;
    s.saturated = saturated;
    s.refused = refused;
    s.queued = queued;
    return s;
  };
  // A window whose replies came as HTTP/2 streams; the engine passes the streams' most.
  const auto streams = [](RampSample s) {
    s.multiplexed = true;
    return s;
  };
  const struct {
    const char* what;
    RampState before;
    RampSample window;
    int connections;
    bool settled;
    int most = 32;
  } cases[] = {
      {"the first saturated window doubles the count", state(8, 0, 0, false), sample(1e6, true), 16,
       false},
      {"a rate 5 % above the best doubles it again", state(16, 1e6, 8, false), sample(1.2e6, true),
       32, false},
      {"a rate not 5 % above the best settles at the best count", state(32, 1e6, 16, false),
       sample(1.04e6, true), 16, true},
      {"a window not saturated says nothing", state(8, 1e6, 8, false), sample(1, false), 8, false},
      {"a first window with no byte yet says nothing", state(8, 0, 0, false), sample(0, true), 8,
       false},
      {"growth stops at the most", state(20, 1e6, 10, false), sample(2e6, true), 32, false},
      {"at the most it settles", state(32, 1e6, 30, false), sample(2e6, true), 32, true},
      {"a refused connection cuts a quarter and settles", state(16, 1e6, 12, false),
       sample(2e6, true, true), 12, true},
      {"queued transfers cut to what was served", state(20, 1e6, 16, false),
       sample(2e6, true, false, 5), 15, true},
      {"never below the least", state(2, 1e6, 2, false), sample(1, true, true), 1, true},
      {"a settled count stays while all goes well", state(12, 1e6, 12, true), sample(9e9, true), 12,
       true},
      {"the first streams jump to the streams' most, before a whole window", state(8, 0, 0, false),
       streams(sample(1e3, true)), kAutoStreamsMax, true, kAutoStreamsMax},
      {"the jump waits for no saturated window", state(16, 1e6, 8, false),
       streams(sample(1, false)), kAutoStreamsMax, true, kAutoStreamsMax},
      {"the jump keeps to the most it is given", state(8, 0, 0, false), streams(sample(1e3, true)),
       40, true, 40},
      {"a settled count does not jump", state(12, 1e6, 12, true), streams(sample(9e9, true)), 12,
       true, kAutoStreamsMax},
      {"a refusal over streams still cuts", state(8, 1e6, 8, false),
       streams(sample(2e6, true, true)), 6, true, kAutoStreamsMax},
      {"back on HTTP/1.1 the count comes within the connections' most",
       state(kAutoStreamsMax, 2e6, kAutoStreamsMax, true), sample(2e6, true), 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RampState after = next_ramp(c.before, c.window, 1, c.most);
    EXPECT_EQ(after.connections, c.connections);
    EXPECT_EQ(after.settled, c.settled);
  }
}

TEST(TransferEngine, TakesPhotosBackFromConnectionsTheServerLeavesUnserved) {
  // The service serves 32 kept connections at once; the connections past them wait
  // unanswered until a served one goes idle (5 s). Those waiting transfers must not be
  // counted as stalled (here after 3 s): their photos move to served connections.
  sim::AlbumService service;
  service.set_keep_alive(true);
  ASSERT_TRUE(service.start());
  TempDir dir;
  constexpr int kPhotos = 400;
  ListSource source(blob_requests(service.host_port(), dir, kPhotos, 2000));
  TransferSettings settings = quick_settings(0);
  settings.jobs = 40;
  settings.stall_timeout_seconds = 3;
  TransferEngine engine(settings);
  ASSERT_TRUE(engine.run(source));
  ASSERT_EQ(source.results.size(), static_cast<std::size_t>(kPhotos));
  for (const auto& [tag, result] : source.results) {
    EXPECT_EQ(result.outcome, TransferOutcome::complete) << tag << ": " << result.reason;
  }
}

TEST(TransferEngine, FirstTransfersTakeTheConnectionsOpenedAhead) {
  sim::AlbumService service;
  service.set_keep_alive(true);
  ASSERT_TRUE(service.start());
  TempDir dir;
  // Connections opened ahead that outlive any slow start of the run: the test is about
  // which connection a transfer takes, not how long one waits untaken.
  ConnectionCache connections(std::chrono::hours(1));
  connections.open_ahead("127.0.0.1", service.port(), 2);
  // Both connected before the run, or a transfer would rightly open its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (connections.ready_ahead() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(connections.ready_ahead(), 2);
  ListSource source(blob_requests(service.host_port(), dir, 4, 2000));
  TransferSettings settings = quick_settings(0);
  settings.connections = &connections;
  TransferEngine engine(settings);
  ASSERT_TRUE(engine.run(source));
  ASSERT_EQ(source.results.size(), 4u);
  for (const auto& [tag, result] : source.results) {
    EXPECT_EQ(result.outcome, TransferOutcome::complete) << tag << ": " << result.reason;
    EXPECT_EQ(read_file_bytes(dir.path() / ("p" + std::to_string(tag) + ".part")),
              service.expected_body("/blob/2000.jpg"));
  }
  // Two jobs: every connection of the run is one opened ahead (the service numbered them
  // 1 and 2), kept for all four photos. Whether the second photo needed a connection of
  // its own depends on whether the first one's was free again by then; either way it
  // made none.
  std::set<int> used;
  for (const auto& r : service.requests()) used.insert(r.connection);
  ASSERT_FALSE(used.empty());
  EXPECT_LE(*used.rbegin(), 2);
  EXPECT_EQ(connections.taken_ahead(), static_cast<int>(used.size()));
}

// Hands out nothing and is done once the engine ticked: a run that only ticks.
class TicksOnce : public TransferSource {
 public:
  std::optional<TransferRequest> next() override { return std::nullopt; }
  bool exhausted() const override { return ticks > 0; }
  void finished(const TransferRequest&, const TransferResult&) override {}
  void tick() override { ++ticks; }
  int ticks = 0;
};

// A connection opened ahead that no request takes is closed once its life is over: by
// close_stale, and by the engine's tick while it runs. The connections go to a listener
// that no transfer asks, so nothing but their life can close them; the listener's end
// tells whether they were closed.
TEST(TransferEngine, ClosesConnectionsOpenedAheadPastTheirLife) {
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    milliseconds life;
    bool through_engine;
    bool closed;
  } cases[] = {
      {"within its life close_stale keeps it", std::chrono::hours(1), false, false},
      {"past its life close_stale closes it", milliseconds(0), false, true},
      {"within its life the engine keeps it", std::chrono::hours(1), true, false},
      {"past its life the engine's tick closes it", milliseconds(0), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    {
      ConnectionCache connections(c.life);
      connections.open_ahead("127.0.0.1", ntohs(address.sin_port), 1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (connections.ready_ahead() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      ASSERT_EQ(connections.ready_ahead(), 1);
      const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(accepted, 0);
      if (c.through_engine) {
        TicksOnce source;
        TransferSettings settings = quick_settings(0);
        settings.connections = &connections;
        TransferEngine engine(settings);
        ASSERT_TRUE(engine.run(source));
        ASSERT_GT(source.ticks, 0);
      } else {
        connections.close_stale();
      }
      EXPECT_EQ(connections.waiting_ahead(), c.closed ? 0 : 1);
      char byte = 0;
      if (c.closed) {
        // The close reaches the listener's end as the end of the stream (a minute at
        // most, for a connection that was never closed).
        const timeval wait{60, 0};
        ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);
      } else {
        EXPECT_EQ(::recv(accepted, &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
      }
      ::close(accepted);
    }
    ::close(server);
  }
}

}  // namespace
}  // namespace qqalbum

namespace qqalbum {
namespace {

// A TCP listener on 127.0.0.1 that answers whatever it is sent with a few bytes of plain
// HTTP and closes: a TLS client gets no handshake from it.
class PlainTextListener {
 public:
  PlainTextListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;  // shut down
        char buffer[512];
        static_cast<void>(::recv(connection, buffer, sizeof(buffer), 0));
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        static_cast<void>(::send(connection, reply, sizeof(reply) - 1, MSG_NOSIGNAL));
        ::close(connection);
      }
    });
  }
  ~PlainTextListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A TLS failure is reported in libcurl's own detailed words, not its generic text; a
// certificate that cannot be trusted (here: the CA file to check it with is missing)
// fails its host once, and the other photos there are never tried.
TEST(TransferEngine, TlsFailuresSayWhyAndAnUntrustedHostIsTriedOnce) {
  struct Case {
    const char* what;
    std::string ca_file;
    int jobs;
    FailureKind first_kind;
    const char* first_says;  // in the first failure's own reason
    bool host_fails;         // the other photos end with the host's failure
  } cases[] = {
      {"no TLS from the server", "", 1, FailureKind::tls_failed, "SSL", false},
      {"nothing to check the certificate with, one at a time", "/nonexistent/qqalbum-ca.pem", 1,
       FailureKind::tls_untrusted, "/nonexistent/qqalbum-ca.pem", true},
      // All three wait on one handshake: one failure of its own, two of the host's.
      {"nothing to check the certificate with, all at once", "/nonexistent/qqalbum-ca.pem", 3,
       FailureKind::tls_untrusted, "/nonexistent/qqalbum-ca.pem", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainTextListener listener;
    ASSERT_NE(listener.port(), 0);
    TempDir dir;
    std::vector<TransferRequest> requests;
    for (std::size_t i = 0; i < 3; ++i) {
      requests.push_back({i,
                          "https://127.0.0.1:" + std::to_string(listener.port()) + "/p" +
                              std::to_string(i) + ".jpg",
                          dir.path() / ("p" + std::to_string(i) + ".part")});
    }
    ListSource source(requests);
    TransferSettings settings = quick_settings(0);
    settings.jobs = c.jobs;
    settings.trust.ca_file = c.ca_file;
    TransferEngine engine(settings);
    ASSERT_TRUE(engine.run(source));
    ASSERT_EQ(source.results.size(), 3u);
    std::vector<TransferResult> own;
    std::vector<TransferResult> of_the_host;
    for (const auto& [tag, result] : source.results) {
      EXPECT_EQ(result.outcome, TransferOutcome::failed) << tag;
      (result.host_failed ? of_the_host : own).push_back(result);
    }
    ASSERT_EQ(own.size(), c.host_fails ? 1u : 3u);
    for (const TransferResult& result : own) {
      EXPECT_EQ(result.kind, c.first_kind);
      EXPECT_EQ(result.attempts, 1);
      EXPECT_NE(result.reason, curl_easy_strerror(CURLE_SSL_CONNECT_ERROR));
      EXPECT_NE(result.reason, curl_easy_strerror(CURLE_SSL_CACERT_BADFILE));
      EXPECT_NE(result.reason.find(c.first_says), std::string::npos) << result.reason;
    }
    for (const TransferResult& result : of_the_host) {
      EXPECT_EQ(result.kind, FailureKind::tls_untrusted);
      // One at a time, a later photo sends nothing at all.
      if (c.jobs == 1) EXPECT_EQ(result.attempts, 0);
      EXPECT_NE(result.reason.find(own.front().reason), std::string::npos) << result.reason;
    }
  }
}

}  // namespace
}  // namespace qqalbum

namespace qqalbum {
namespace {

// The engine's own loop stalls (here: the source blocks in received() once, for longer
// than a request may wait unserved) while replies arrive. The replies that came
// meanwhile are the server's answer, not its silence: no photo is asked twice.
TEST(TransferEngine, AClientThatStallsItsOwnLoopAsksEachPhotoOnce) {
  class StallingSource : public ListSource {
   public:
    using ListSource::ListSource;
    void received(std::size_t tag, std::int64_t bytes) override {
      ListSource::received(tag, bytes);
      if (received_bytes > 20000 && !stalled_) {
        stalled_ = true;
        std::this_thread::sleep_for(kQueuedAfter + std::chrono::milliseconds(1500));
      }
    }

   private:
    bool stalled_ = false;
  };
  sim::AlbumService service;
  service.set_keep_alive(true);
  ASSERT_TRUE(service.start());
  TempDir dir;
  constexpr int kPhotos = 60;
  StallingSource source(blob_requests(service.host_port(), dir, kPhotos, 2000));
  TransferSettings settings = quick_settings(0);
  settings.jobs = 8;
  TransferEngine engine(settings);
  ASSERT_TRUE(engine.run(source));
  ASSERT_EQ(source.results.size(), static_cast<std::size_t>(kPhotos));
  for (const auto& [tag, result] : source.results) {
    EXPECT_EQ(result.outcome, TransferOutcome::complete) << tag << ": " << result.reason;
    EXPECT_EQ(result.attempts, 1) << tag;
  }
  EXPECT_EQ(service.requests().size(), static_cast<std::size_t>(kPhotos));
}

}  // namespace
}  // namespace qqalbum

namespace qqalbum {
namespace {

// With --jobs auto, photos from a server that multiplexes (nginx over HTTPS, HTTP/2 by
// ALPN) run as streams: once a reply shows them the count is the streams' most, not
// the handful of connections an HTTP/1.1 server is first given, and they share one
// connection. Over plain HTTP the same photos stay within the connections' most.
TEST(TransferEngine, AutoJobsRunStreamsWhereTheServerMultiplexes) {
  testing::NginxServer nginx;
  if (!nginx.ready()) GTEST_SKIP() << "no web server for this test: " << nginx.why_not();
  std::string photo = "\xFF\xD8\xFF\xE0";
  photo.resize(2048, 'j');
  ASSERT_TRUE(nginx.put_file("/blob/2048.jpg", photo));
  for (const bool https : {true, false}) {
    SCOPED_TRACE(https ? "https" : "http");
    TempDir dir;
    constexpr int kPhotos = 60;
    std::vector<TransferRequest> requests;
    for (int i = 0; i < kPhotos; ++i) {
      requests.push_back({static_cast<std::size_t>(i),
                          (https ? nginx.https_base() : nginx.http_base()) +
                              "/blob/2048.jpg?n=" + std::to_string(i),
                          dir.path() / ("p" + std::to_string(i) + ".part")});
    }
    ListSource source(std::move(requests));
    TransferSettings settings = quick_settings(0);
    settings.jobs = kAutoJobs;
    settings.trust.ca_file = nginx.certificate().string();
    const auto before = nginx.requests().size();
    TransferEngine engine(settings);
    ASSERT_TRUE(engine.run(source));
    ASSERT_EQ(source.results.size(), static_cast<std::size_t>(kPhotos));
    for (const auto& [tag, result] : source.results) {
      EXPECT_EQ(result.outcome, TransferOutcome::complete) << tag << ": " << result.reason;
    }
    // nginx logs a request once its reply is sent, which may be after the client has
    // the last byte: wait for the lines (bounded), not for a time.
    for (int i = 0; i < 1000 && nginx.requests().size() < before + kPhotos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto all = nginx.requests();
    const std::vector<testing::NginxRequest> run(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                 all.end());
    EXPECT_EQ(run.size(), static_cast<std::size_t>(kPhotos));
    if (https) {
      EXPECT_EQ(engine.connections(), kAutoStreamsMax);
      EXPECT_EQ(testing::connections_of(run), 1u);
    } else {
      EXPECT_LE(engine.connections(), kAutoJobsMax);
    }
  }
}

}  // namespace
}  // namespace qqalbum
