// The window's fetcher and the account download's engine given the same replies: where
// they differ, a named TransferPolicy field says why; everywhere else they agree.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/file_fetcher.h"
#include "download/photo_transfer.h"
#include "download/transfer_engine.h"
#include "download/transfer_limits.h"
#include "net/cookie_store.h"
#include "tests/support/range_server.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"

// ---------------------------------------------------------------------------------
// A name planted where the window's temporary file is about to be made.
//
// The temporary file's name is drawn at random, so nobody can put a link there
// beforehand, except by guessing it; these tests stand in for the guesser that got it
// right. Every open() of the download tests' program (the code under test, libcurl,
// the other tests) passes here and goes on to the system unchanged; only while a plant
// is armed does the first open that creates a ".qqa-" file find a link standing at its
// name, put there an instant before.

namespace {

enum class PlantKind { none, symlink, hard_link };

std::atomic<PlantKind> g_plant{PlantKind::none};
std::mutex g_plant_mutex;
std::string g_plant_target;  // the file outside the folder the link leads to
std::string g_planted_at;    // where the link was put; "" until then

void plant_before_open(const char* path, int flags) {
  if (g_plant.load() == PlantKind::none || path == nullptr || (flags & O_CREAT) == 0) return;
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.rfind(".qqa-", 0) != 0) return;
  std::lock_guard<std::mutex> lock(g_plant_mutex);
  const PlantKind kind = g_plant.exchange(PlantKind::none);
  if (kind == PlantKind::none) return;
  const int made = kind == PlantKind::symlink ? ::symlink(g_plant_target.c_str(), path)
                                              : ::link(g_plant_target.c_str(), path);
  if (made == 0) g_planted_at = path;
}

int forward_open(const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    mode = static_cast<mode_t>(va_arg(args, int));
  }
  plant_before_open(path, flags);
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = forward_open(path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = forward_open(path, flags, args);
  va_end(args);
  return fd;
}

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using testing::head_lines;
using testing::RangeServer;
using testing::RawListener;
using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;
using Clock = std::chrono::steady_clock;

// Every run here is bounded: a transfer that would hang (a limit switched off) ends as
// a failed test after this long instead.
constexpr auto kGiveUp = std::chrono::seconds(10);

std::string zlib_encoded(const std::string& data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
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
std::string gzipped(const std::string& data) {
  return zlib_encoded(data, 15 + 16);
}
// "deflate" as servers send it: a zlib stream.
std::string deflated(const std::string& data) {
  return zlib_encoded(data, 15);
}

// Bytes that do not repeat, so a piece in the wrong place shows.
std::string photo_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The header lines of `request` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& request, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : head_lines(request)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

std::string range_line(const std::string& request) {
  const auto lines = lines_starting(request, "Range:");
  return lines.empty() ? std::string() : lines.front();
}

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
  void received(std::size_t, std::int64_t) override {
    if (on_received) on_received();
  }

  std::map<std::size_t, TransferResult> results;
  std::function<void()> on_received;

 private:
  std::vector<TransferRequest> requests_;
  std::size_t next_ = 0;
};

TransferSettings quick_settings(int retries) {
  TransferSettings settings;
  settings.jobs = 1;
  settings.retries = retries;
  settings.backoff_base = std::chrono::milliseconds(1);
  settings.backoff_max = std::chrono::milliseconds(1);
  return settings;
}

// One photo through the account download's engine, given up after kGiveUp.
TransferResult run_engine(const TransferSettings& settings, const std::string& url,
                          const fs::path& part, std::function<void()> on_received = {}) {
  ListSource source({{1, url, part}});
  source.on_received = std::move(on_received);
  TransferEngine engine(settings);
  const auto start = Clock::now();
  EXPECT_TRUE(engine.run(source, [start] { return Clock::now() - start < kGiveUp; }));
  EXPECT_EQ(source.results.count(1), 1u);
  return source.results[1];
}

// How the core ended one photo driven on a multi handle of our own.
struct CoreEnd {
  NextStep step = NextStep::fail;
  bool gave_up = false;  // still running after kGiveUp
  Clock::duration took{};
};

// Drives `transfer` as a front end does: prepare, run the handle, end_request, and again
// for every step that asks for another request (a retry without back-off).
CoreEnd drive(PhotoTransfer& transfer) {
  CoreEnd end;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  const auto start = Clock::now();
  for (;;) {
    if (!transfer.prepare(easy)) {
      end.step = NextStep::fail;
      break;
    }
    curl_multi_add_handle(multi, easy);
    CURLcode code = CURLE_OK;
    for (bool ended = false; !ended;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          code = message->data.result;
          ended = true;
        }
      }
      if (ended) break;
      if (Clock::now() - start > kGiveUp) {
        end.gave_up = true;
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    end.step = transfer.end_request(code);
    if (end.gave_up || end.step == NextStep::done || end.step == NextStep::fail) break;
  }
  end.took = Clock::now() - start;
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  return end;
}

// The file each policy writes into, as its front end makes it: the window a temporary
// file beside the photo, the account download the photo's .part file.
std::optional<PhotoFile> file_for(const TransferPolicy& policy, const fs::path& photo) {
  if (policy.prove_resume) {
    return PhotoFile::open_for_append(fs::path(photo.string() + ".part"), true);
  }
  return PhotoFile::create_beside(photo);
}

class TransferParity : public ::testing::Test {
 protected:
  void SetUp() override { cookie_store_clear(); }
  void TearDown() override { cookie_store_clear(); }
};

// ---------------------------------------------------------------------------------
// One table, both engines

enum Setup : unsigned {
  kPlain = 0,
  kHopCookies = 1,  // a cookie for each host in the store, and user:pass@ in the URL
  kIntruder = 2,    // a file takes the photo's name while its body arrives
};

constexpr const char* kIntruderBytes = "the user's own";

struct Row {
  const char* what;
  // "" where both engines must agree; else the TransferPolicy fields that make them
  // differ in this row, and nothing else may.
  const char* policy = "";
  std::string target;                  // path and query on host A
  std::vector<std::string> replies;    // host A's, in order; "<B>" is host B's origin
  std::vector<std::string> replies_b;  // host B's, in order
  unsigned setup = kPlain;
  std::string request_line;  // the first request line both engines send; "" unchecked
  int requests = -1;         // requests that reach the listeners (each engine); -1 unchecked
  // The window: result and the bytes under the photo's name (nullopt: no file at all).
  int window_result = 0;
  std::optional<std::string> window_file;
  // The account download: outcome, .part bytes, reason (nullopt: unchecked).
  TransferOutcome account = TransferOutcome::complete;
  std::string account_part;
  std::optional<std::string> account_reason;
};

std::string reply(const std::string& status, const std::string& headers, const std::string& body) {
  return RawListener::reply(status, headers, body);
}

struct Seen {
  std::vector<std::string> a;  // requests that reached host A
  std::vector<std::string> b;  // requests that reached host B
};

// Host B is "localhost": another host to the cookie store and to credentials, the same
// loopback address to the socket.
struct Hosts {
  RawListener a;
  RawListener b;
  explicit Hosts(const Row& row) {
    const std::string origin_b = "http://localhost:" + std::to_string(b.port());
    std::vector<std::string> replies;
    for (std::string r : row.replies) {
      for (std::size_t at; (at = r.find("<B>")) != std::string::npos;) r.replace(at, 3, origin_b);
      replies.push_back(r);
    }
    a.set_replies(replies);
    if (!row.replies_b.empty()) b.set_replies(row.replies_b);
    cookie_store_clear();
    if (row.setup & kHopCookies) {
      cookie_store_set("http://127.0.0.1", "a_sid", "1");
      cookie_store_set("http://localhost", "b_sid", "2");
    }
  }
  std::string url(const Row& row) const {
    std::string url = a.url(row.target);
    if (row.setup & kHopCookies) url.insert(std::string("http://").size(), "u:p@");
    return url;
  }
  Seen seen() const { return {a.requests(), b.requests()}; }
};

void expect_hops_carry_their_own(const Seen& seen) {
  ASSERT_EQ(seen.a.size(), 1u);
  ASSERT_EQ(seen.b.size(), 1u);
  EXPECT_EQ(lines_starting(seen.a[0], "Cookie:"), std::vector<std::string>{"Cookie: a_sid=1"});
  // The credentials of the first URL are used there ("u:p")...
  EXPECT_EQ(lines_starting(seen.a[0], "Authorization:"),
            std::vector<std::string>{"Authorization: Basic dTpw"});
  // ...and the other host gets neither them nor host A's cookies, old or just set.
  EXPECT_EQ(lines_starting(seen.b[0], "Cookie:"), std::vector<std::string>{"Cookie: b_sid=2"});
  EXPECT_TRUE(lines_starting(seen.b[0], "Authorization:").empty());
}

Seen run_window(const Row& row) {
  Hosts hosts(row);
  TempDir folder;
  const fs::path photo = folder.path() / "photo.jpg";
  const auto start = Clock::now();
  const int result = download_file(
      hosts.url(row), photo.string(),
      [&](const FetchProgressInfo&) {
        if ((row.setup & kIntruder) && !fs::exists(photo)) write_file_bytes(photo, kIntruderBytes);
      },
      std::nullopt, [start] { return Clock::now() - start < kGiveUp; });
  EXPECT_EQ(result, row.window_result);
  if (row.window_file) {
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(read_file_bytes(photo), *row.window_file);
  } else {
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{});
  }
  return hosts.seen();
}

Seen run_account(const Row& row) {
  Hosts hosts(row);
  TempDir folder;
  const fs::path photo = folder.path() / "photo.jpg";
  const fs::path part = folder.path() / "photo.jpg.part";
  const TransferResult result = run_engine(quick_settings(2), hosts.url(row), part, [&] {
    if ((row.setup & kIntruder) && !fs::exists(photo)) write_file_bytes(photo, kIntruderBytes);
  });
  EXPECT_EQ(result.outcome, row.account);
  EXPECT_EQ(read_file_bytes(part), row.account_part);
  if (row.account == TransferOutcome::complete) {
    EXPECT_EQ(result.reason, "");
  } else if (row.account_reason) {
    EXPECT_EQ(result.reason, *row.account_reason);
  }
  // The engine only fills the .part file: whatever took the photo's name stays as it is.
  if (row.setup & kIntruder) {
    EXPECT_EQ(read_file_bytes(photo), kIntruderBytes);
  }
  return hosts.seen();
}

TEST_F(TransferParity, BothEnginesGivenTheSameReplies) {
  const std::string photo = "\xff\xd8\xff\xe0 PHOTO BYTES \xff\xd9";
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00 a JPEG labelled gzip", 32);
  const std::string big = photo_bytes(30000);
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nHELLO";
// Rows name only the fields that matter to them; the rest keep Row's defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  const std::vector<Row> rows = {
      {.what = "a plain 200",
       .target = "/p.jpg",
       .replies = {reply("200 OK", "", photo)},
       .request_line = "GET /p.jpg HTTP/1.1",
       .requests = 1,
       .window_file = photo,
       .account_part = photo},
      {.what = "a gzip body is saved decoded",
       .target = "/p.jpg",
       .replies = {reply("200 OK", "Content-Encoding: gzip\r\n", gzipped(photo))},
       .requests = 1,
       .window_file = photo,
       .account_part = photo},
      {.what = "a deflate body is saved decoded",
       .target = "/p.jpg",
       .replies = {reply("200 OK", "Content-Encoding: deflate\r\n", deflated(photo))},
       .requests = 1,
       .window_file = photo,
       .account_part = photo},
      {.what = "gzip of gzip is decoded twice",
       .target = "/p.jpg",
       .replies = {reply("200 OK", "Content-Encoding: gzip, gzip\r\n", gzipped(gzipped(photo)))},
       .requests = 1,
       .window_file = photo,
       .account_part = photo},
      {.what = "an unknown encoding is saved as sent",
       .target = "/p.jpg",
       .replies = {reply("200 OK", "Content-Encoding: br-x\r\n", photo)},
       .window_file = photo,
       .account_part = photo},
      {.what = "a JPEG labelled gzip is saved as sent",
       .target = "/p.jpg",
       .replies = {reply("200 OK", "Content-Encoding: gzip\r\n", jpeg)},
       .window_file = jpeg,
       .account_part = jpeg},
      // The window keeps what it is sent; the account download takes neither an empty
      // reply nor a page for a photo, and asks again as after a 5xx.
      {.what = "an empty 200",
       .policy = "refuse_non_photos retries",
       .target = "/p.jpg",
       .replies = {reply("200 OK", "", "")},
       .window_file = "",
       .account = TransferOutcome::failed,
       .account_part = "",
       .account_reason = "not a photo: an empty reply"},
      {.what = "a login page sent as 200",
       .policy = "refuse_non_photos retries",
       .target = "/p.jpg",
       .replies = {reply("200 OK", "Content-Type: text/html\r\n", "<html>login</html>")},
       .window_file = "<html>login</html>",
       .account = TransferOutcome::failed,
       .account_part = "",
       .account_reason = "not a photo: a text/html page"},
      {.what = "a 404 with a page",
       .policy = "keep_error_body",
       .target = "/p.jpg",
       .replies = {reply("404 Not Found", "", "<html>not here</html>")},
       .requests = 1,
       .window_file = "<html>not here</html>",
       .account = TransferOutcome::failed,
       .account_part = "",
       .account_reason = "HTTP 404"},
      {.what = "a 503 page, then the photo",
       .policy = "keep_error_body, retries",
       .target = "/p.jpg",
       .replies = {reply("503 Service Unavailable", "", "busy"), reply("200 OK", "", photo)},
       .window_file = "busy",
       .account_part = photo},
      {.what = "a 206 nobody asked for",
       .policy = "prove_resume",
       .target = "/p.jpg",
       .replies = {reply("206 Partial Content", "Content-Range: bytes 0-4/10\r\n", "HELLO")},
       .requests = 1,
       .window_file = "HELLO",
       .account = TransferOutcome::failed,
       .account_part = "",
       .account_reason = "HTTP 206 without a Range request"},
      {.what = "a redirect to another host: each hop its own cookies, no credentials",
       .target = "/a.jpg",
       .replies = {reply("302 Found", "Location: <B>/b.jpg\r\nSet-Cookie: a_new=3\r\n", "moved")},
       .replies_b = {reply("200 OK", "", photo)},
       .setup = kHopCookies,
       .requests = 2,
       .window_file = photo,
       .account_part = photo},
      {.what = "a redirect loop ends at the hop limit",
       .target = "/loop.jpg",
       .replies = {reply("302 Found", "Location: /loop.jpg\r\n", "")},
       .requests = kMaxRedirects + 1,
       .window_result = -1,
       .account = TransferOutcome::failed,
       .account_part = ""},
      {.what = "a redirect to ftp is not followed",
       .target = "/p.jpg",
       .replies = {reply("302 Found", "Location: ftp://127.0.0.1/p.jpg\r\n", "")},
       .requests = 1,
       .window_result = -1,
       .account = TransferOutcome::failed,
       .account_part = ""},
      // The account download keeps what arrived for a later run to continue.
      {.what = "a body cut short",
       .policy = "retries",
       .target = "/p.jpg",
       .replies = {cut},
       .window_result = -1,
       .account = TransferOutcome::failed,
       .account_part = "HELLO"},
      {.what = "a Content-Length longer than the body",
       .policy = "retries",
       .target = "/p.jpg",
       .replies = {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + big},
       .window_result = -1,
       .account = TransferOutcome::failed,
       .account_part = big},
      {.what = "a body longer than its Content-Length ends at the length",
       .target = "/p.jpg",
       .replies = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nHELLOWORLD"},
       .requests = 1,
       .window_file = "HELLO",
       .account_part = "HELLO"},
      {.what = "a file takes the photo's name during the transfer",
       .target = "/p.jpg",
       .replies = {reply("200 OK", "", big)},
       .setup = kIntruder,
       .requests = 1,
       .window_result = kFetchNameTaken,
       .window_file = kIntruderBytes,
       .account_part = big},
      {.what = "a query with a blank and GBK bytes",
       .target = "/a b.jpg?n=\xba\xfe x",
       .replies = {reply("200 OK", "", photo)},
       .request_line = "GET /a%20b.jpg?n=%BA%FE%20x HTTP/1.1",
       .requests = 1,
       .window_file = photo,
       .account_part = photo},
      {.what = "a bare CR in the URL sends nothing",
       .target = "/a\rb.jpg",
       .requests = 0,
       .window_result = -1,
       .account = TransferOutcome::failed,
       .account_part = ""},
  };
#pragma GCC diagnostic pop
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Seen window;
    Seen account;
    {
      SCOPED_TRACE("window");
      window = run_window(row);
    }
    {
      SCOPED_TRACE("account download");
      account = run_account(row);
    }
    const std::string policy = row.policy;
    for (const Seen* seen : {&window, &account}) {
      SCOPED_TRACE(seen == &window ? "window requests" : "account download requests");
      if (row.requests >= 0 && policy.find("retries") == std::string::npos) {
        EXPECT_EQ(seen->a.size() + seen->b.size(), static_cast<std::size_t>(row.requests));
      }
      if (!row.request_line.empty()) {
        EXPECT_EQ(seen->a.empty() ? "" : head_lines(seen->a[0]).front(), row.request_line);
      }
      if (row.setup & kHopCookies) expect_hops_carry_their_own(*seen);
    }
    // Asking again after a failure is the retries policy's to decide; nothing else
    // makes one engine send more requests than the other.
    if (policy.find("retries") == std::string::npos) {
      EXPECT_EQ(window.a.size(), account.a.size());
      EXPECT_EQ(window.b.size(), account.b.size());
    } else {
      EXPECT_EQ(window.a.size() + window.b.size(), 1u);
    }
  }
}

// ---------------------------------------------------------------------------------
// The limits each engine must keep

TEST_F(TransferParity, ADecodedBodyOfExactlyTheCapIsKeptAndOneByteMoreFails) {
  constexpr std::uint64_t kCap = 5000;
  struct Case {
    const char* encoding;
    std::size_t size;
    bool kept;
  };
  const Case cases[] = {
      {"gzip", kCap, true},         {"gzip", kCap + 1, false},  {"deflate", kCap, true},
      {"deflate", kCap + 1, false}, {"gzip, gzip", kCap, true}, {"gzip, gzip", kCap + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " of " + std::to_string(c.size));
    const std::string body = photo_bytes(c.size);
    const std::string encoding = c.encoding;
    const std::string sent = encoding == "deflate"      ? deflated(body)
                             : encoding == "gzip, gzip" ? gzipped(gzipped(body))
                                                        : gzipped(body);
    RawListener listener;
    listener.set_reply(reply("200 OK", "Content-Encoding: " + encoding + "\r\n", sent));

    // Both policies on the core itself: the window's fetcher takes no cap of its own.
    TransferPolicy window = window_transfer_policy();
    TransferPolicy account = account_transfer_policy(30, 0);
    for (TransferPolicy* policy : {&window, &account}) {
      SCOPED_TRACE(policy == &window ? "window policy" : "account policy");
      policy->max_decoded_bytes = kCap;
      TempDir folder;
      auto file = file_for(*policy, folder.path() / "photo.jpg");
      ASSERT_TRUE(file);
      PhotoTransfer transfer(*policy, listener.url("/p.jpg"), std::move(*file));
      const CoreEnd end = drive(transfer);
      EXPECT_FALSE(end.gave_up);
      EXPECT_EQ(end.step, c.kept ? NextStep::done : NextStep::fail);
      EXPECT_TRUE(transfer.file().close());
      if (c.kept) {
        EXPECT_EQ(read_file_bytes(transfer.file().path()), body);
      } else if (policy == &account) {
        // Nothing of a body over the cap is left for a later run to continue.
        EXPECT_EQ(fs::file_size(transfer.file().path()), 0u);
      }
    }

    // The account download's engine with the cap in its settings.
    TempDir folder;
    const fs::path part = folder.path() / "photo.jpg.part";
    TransferSettings settings = quick_settings(0);
    settings.max_decoded_bytes = kCap;
    const TransferResult result = run_engine(settings, listener.url("/p.jpg"), part);
    EXPECT_EQ(result.outcome, c.kept ? TransferOutcome::complete : TransferOutcome::failed);
    EXPECT_EQ(read_file_bytes(part), c.kept ? body : "");
  }
}

// Without error bodies kept, only a 2xx body reaches the file, whether resumes are
// proven (the account download) or not (a core driven without that proof): a redirect
// without a usable Location is no photo either.
TEST_F(TransferParity, WithoutErrorBodiesOnlyA2xxBodyIsWritten) {
  const std::string photo = photo_bytes(2000);
  const struct {
    const char* what;
    std::string reply;
    bool written;
  } cases[] = {
      {"a 302 without Location", reply("302 Found", "", "moved"), false},
      {"a 301 with an empty Location", reply("301 Moved Permanently", "Location:\r\n", "moved"),
       false},
      {"a 303 without Location", reply("303 See Other", "", "moved"), false},
      {"a 404 page", reply("404 Not Found", "", "<html>not here</html>"), false},
      {"a 200 photo", reply("200 OK", "", photo), true},
  };
  TransferPolicy account = account_transfer_policy(30, 0);
  TransferPolicy unproven = account;
  unproven.prove_resume = false;
  for (const auto& c : cases) {
    for (TransferPolicy* policy : {&account, &unproven}) {
      SCOPED_TRACE(std::string(c.what) + (policy == &account ? ", account" : ", unproven resume"));
      RawListener listener;
      listener.set_reply(c.reply);
      TempDir folder;
      auto file = file_for(*policy, folder.path() / "photo.jpg");
      ASSERT_TRUE(file);
      PhotoTransfer transfer(*policy, listener.url("/p.jpg"), std::move(*file));
      const CoreEnd end = drive(transfer);
      EXPECT_EQ(end.step, c.written ? NextStep::done : NextStep::fail);
      EXPECT_TRUE(transfer.file().close());
      EXPECT_EQ(read_file_bytes(transfer.file().path()), c.written ? photo : "");
    }
  }
}

TEST_F(TransferParity, ALinkAtTheNameBeingWrittenNeverLeadsOutsideTheFolder) {
  RawListener listener;
  const std::string photo = "PHOTO BYTES";
  listener.set_reply(reply("200 OK", "", photo));
  TempDir outside_folder;
  const fs::path outside = outside_folder.path() / "outside.txt";
  const std::string outside_bytes = "not the downloader's to touch";

  // The account download's .part: its name is known, a link can stand there before the
  // run; it must be refused, not followed nor written through.
  for (const PlantKind kind : {PlantKind::symlink, PlantKind::hard_link}) {
    SCOPED_TRACE(kind == PlantKind::symlink ? ".part is a symbolic link" : ".part is a hard link");
    ASSERT_TRUE(write_file_bytes(outside, outside_bytes));
    TempDir folder;
    const fs::path part = folder.path() / "photo.jpg.part";
    if (kind == PlantKind::symlink) {
      fs::create_symlink(outside, part);
    } else {
      fs::create_hard_link(outside, part);
    }
    errno = 0;
    EXPECT_FALSE(PhotoFile::open_for_append(part, true));
    EXPECT_NE(errno, 0);
    const TransferResult result = run_engine(quick_settings(0), listener.url("/p.jpg"), part);
    EXPECT_EQ(result.outcome, TransferOutcome::failed);
    EXPECT_EQ(read_file_bytes(outside), outside_bytes);
    EXPECT_EQ(fs::is_symlink(part), kind == PlantKind::symlink);
    fs::remove(part);
  }

  // The window's temporary file: a link found at its drawn name is never opened; the
  // fetch takes another name and the photo lands whole.
  for (const PlantKind kind : {PlantKind::symlink, PlantKind::hard_link}) {
    SCOPED_TRACE(kind == PlantKind::symlink ? "temporary name is a symbolic link"
                                            : "temporary name is a hard link");
    ASSERT_TRUE(write_file_bytes(outside, outside_bytes));
    TempDir folder;
    const fs::path target = folder.path() / "photo.jpg";
    {
      std::lock_guard<std::mutex> lock(g_plant_mutex);
      g_plant_target = outside.string();
      g_planted_at.clear();
    }
    g_plant = kind;
    const int result = download_file(listener.url("/p.jpg"), target.string());
    g_plant = PlantKind::none;
    std::string planted_at;
    {
      std::lock_guard<std::mutex> lock(g_plant_mutex);
      planted_at = g_planted_at;
    }
    if (planted_at.empty()) {
      ADD_FAILURE() << "no temporary file was made with open(): nothing was planted";
      continue;
    }
    EXPECT_EQ(read_file_bytes(outside), outside_bytes);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file_bytes(target), photo);
    // The planted link is left as it was, and the photo is a file of its own, not a
    // second name of the outside file.
    struct stat info {};
    EXPECT_EQ(::lstat(planted_at.c_str(), &info), 0);
    EXPECT_EQ(kind == PlantKind::symlink, S_ISLNK(info.st_mode));
    if (::lstat(target.c_str(), &info) == 0) {
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_nlink, 1u);
    }
  }
}

TEST_F(TransferParity, ATricklingServerIsGivenUpWithinTheLowSpeedWindow) {
  // 100 bytes of 100000, then the connection stays open and silent. The listener holds
  // one connection at a time: one listener per transfer.
  const std::string trickle =
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + photo_bytes(100);
  TransferPolicy window = window_transfer_policy();
  TransferPolicy account = account_transfer_policy(1, 0);
  for (TransferPolicy* policy : {&window, &account}) {
    SCOPED_TRACE(policy == &window ? "window policy" : "account policy");
    policy->low_speed_seconds = 1;
    policy->low_speed_bytes_per_second = 1024;
    RawListener listener;
    listener.set_reply(trickle);
    listener.set_hold_open(true);
    TempDir folder;
    auto file = file_for(*policy, folder.path() / "photo.jpg");
    ASSERT_TRUE(file);
    PhotoTransfer transfer(*policy, listener.url("/p.jpg"), std::move(*file));
    const CoreEnd end = drive(transfer);
    EXPECT_FALSE(end.gave_up);
    EXPECT_EQ(end.step, NextStep::fail);
    EXPECT_LT(end.took, std::chrono::seconds(5));
  }

  RawListener listener;
  listener.set_reply(trickle);
  listener.set_hold_open(true);
  TempDir folder;
  TransferSettings settings = quick_settings(0);
  settings.stall_timeout_seconds = 1;
  const auto start = Clock::now();
  const TransferResult result =
      run_engine(settings, listener.url("/p.jpg"), folder.path() / "photo.jpg.part");
  EXPECT_EQ(result.outcome, TransferOutcome::failed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(TransferParity, AWrongRangePieceEmptiesThePartBeforeTheWholePhoto) {
  // The .part holds bytes of an older photo, with validators that let it be continued;
  // the server answers the first Range request wrongly, then honours every request.
  // Whatever it answers first, the .part must end as the photo alone, never the old
  // bytes followed by new ones.
  const std::string photo = "HELLOWORLD";
  struct Case {
    const char* what;
    std::string wrong;
    std::vector<std::string> ranges;  // the Range line of each request
  };
  const std::vector<Case> cases = {
      {"the whole photo as a 206",
       reply("206 Partial Content", "Content-Range: bytes 0-9/10\r\n", photo),
       {"Range:bytes=5-", ""}},
      {"another piece",
       reply("206 Partial Content", "Content-Range: bytes 3-9/10\r\n", "LOWORLD"),
       {"Range:bytes=5-", ""}},
      {"a 206 without Content-Range",
       reply("206 Partial Content", "", "WORLD"),
       {"Range:bytes=5-", ""}},
      {"a 416 for a piece that exists",
       reply("416 Range Not Satisfiable", "", ""),
       {"Range:bytes=5-", ""}},
      {"a 200 with the whole photo", reply("200 OK", "", photo), {"Range:bytes=5-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangeServer server(photo);
    ASSERT_NE(server.port(), 0);
    server.set_wrong_replies({c.wrong});
    TempDir folder;
    const fs::path part = folder.path() / "photo.jpg.part";
    ASSERT_TRUE(write_file_bytes(part, "STALE"));
    ASSERT_TRUE(save_part_validators(part, {"\"v1\"", "", 10, 5}));
    const TransferResult result = run_engine(quick_settings(0), server.url("/p.jpg"), part);
    EXPECT_EQ(result.outcome, TransferOutcome::complete);
    EXPECT_EQ(read_file_bytes(part), photo);
    std::vector<std::string> ranges;
    for (const std::string& request : server.requests()) ranges.push_back(range_line(request));
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST_F(TransferParity, ARetryAfterIsWaitedAtMostTheCap) {
  RawListener listener;
  listener.set_replies({reply("503 Service Unavailable", "Retry-After: 100000\r\n", ""),
                        reply("200 OK", "", "PHOTO")});
  TempDir folder;
  const fs::path part = folder.path() / "photo.jpg.part";
  TransferSettings settings = quick_settings(1);
  settings.retry_after_max = std::chrono::seconds(1);
  const auto start = Clock::now();
  const TransferResult result = run_engine(settings, listener.url("/p.jpg"), part);
  const auto took = Clock::now() - start;
  EXPECT_EQ(result.outcome, TransferOutcome::complete);
  EXPECT_EQ(read_file_bytes(part), "PHOTO");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(listener.requests().size(), 2u);
}

}  // namespace
}  // namespace qqalbum
