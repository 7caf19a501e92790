/*
 * Drives fetch_with_timeout and fetch_with_cause against two kinds of server. One is a raw local
 * listener that records each request exactly and replays scripted replies. The other is the
 * simulated album service. The tests pin down the exact request head, which URLs and verbs send
 * nothing, the rules for redirects and credentials, the caps on reply size and cookies, and how
 * the time limit works with the installed EventPump. The fixture clears the shared cookie store
 * around each test. The pump classes here are installed with ScopedEventPump to observe
 * dispatching, giving up early, and the deadline each wait is given.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/cookie_store.h"
#include "net/event_pump.h"
#include "tests/support/raw_listener.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

using testing::head_lines;
using testing::RawListener;

// These are compared as whole lines, so any change to the client's default agent or Accept text
// breaks these tests.
constexpr const char* kAgentLine = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr const char* kAcceptLine =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
    "application/x-shockwave-flash, application/vnd.ms-excel, application/vnd.ms-powerpoint, "
    "application/msword, */*";

// Returns everything after the blank line that ends the head, or "" when the request has no blank
// line.
std::string body_of(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// The Host line the client is expected to send to a listener URL, port included.
std::string host_line(const RawListener& listener) {
  return "Host: 127.0.0.1:" + std::to_string(listener.port());
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_store_clear();
    // A port of 0 means the listener is not usable, so the test stops here.
    ASSERT_NE(listener_.port(), 0);
  }
  void TearDown() override { cookie_store_clear(); }

  RawListener listener_;
};

TEST_F(HttpClient, AUrlOnlyCallSendsAGetWithTheThreeDefaultLinesInOrder) {
  listener_.set_reply(RawListener::reply("200 OK", "", "album list"));
  const std::string url = listener_.url("/a/b?c=1");

  EXPECT_EQ(fetch_with_timeout(url), "album list");
  // The Host and agent lines are always sent. The three defaults are Accept, a Referer equal to
  // the URL itself, and Accept-Language; a caller's lines can suppress any of them.
  const std::vector<std::string> expected = {
      "GET /a/b?c=1 HTTP/1.1", host_line(listener_),     kAgentLine, kAcceptLine,
      "Referer: " + url,       "Accept-Language: zh-cn",
  };
  EXPECT_EQ(head_lines(listener_.last_request()), expected);
}

TEST_F(HttpClient, ThePathGoesOutAsGivenWithBlanksAndHighBytesEncoded) {
  struct Case {
    const char* path;
    const char* target;
  };
  const Case cases[] = {
      {"/\xcf\xe0 \xb2\xe1/a%20b?x=\xc4", "/%CF%E0%20%B2%E1/a%20b?x=%C4"},
      // The GBK bytes of a photo name from a gb2312 reply, never re-encoded as UTF-8.
      {"/img/\xd5\xd5\xc6\xac.jpg", "/img/%D5%D5%C6%AC.jpg"},
      {"/a/../b/\"x\"{y}|%zz", "/a/../b/\"x\"{y}|%zz"},
  };
  // Only the request line is checked. Spaces and high bytes become upper-case %XX, while existing
  // escapes, dot segments, quotes, braces, '|' and even the malformed '%zz' pass through
  // unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fetch_with_timeout(listener_.url(c.path));
    EXPECT_EQ(head_lines(listener_.last_request()).front(),
              std::string("GET ") + c.target + " HTTP/1.1");
  }
}

TEST_F(HttpClient, AUrlHoldingAControlByteSendsNothing) {
  const std::string host_port = "127.0.0.1:" + std::to_string(listener_.port());
  const std::string url = listener_.url("/c.jpg");
  // Each URL carries CR, LF, a bare CR, a tab, DEL or NUL, placed before the scheme, after the
  // host, or in the path or query. The NUL case is built with an explicit length of 20 so the NUL
  // stays in the string.
  const std::string cases[] = {
      "\r\nX-Injected: 1\r\n" + url,
      "\n" + url,
      url + "\r\n",
      "http://" + host_port + "\rX-Injected: 1/16",  // a route reply's bare CR after the port
      url + "?a=\tb",
      url + "\x7f",
      std::string("http://127.0.0.1\0:1/", 20) + url,
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    // Preset to "stale" so the check shows that the client clears the header output when it fails,
    // not just that it left it alone.
    std::string headers = "stale";
    FetchOptions options;
    options.response_headers = &headers;
    EXPECT_EQ(fetch_with_timeout(bad, options), "");
    EXPECT_EQ(headers, "");
  }
  // The listener recorded nothing, so every one of these URLs is refused before any connection is
  // made.
  EXPECT_TRUE(listener_.requests().empty());
}

TEST_F(HttpClient, TheCallersLinesComeFirstAndSuppressTheDefaultsTheyContain) {
  struct Case {
    const char* extra_headers;
    std::vector<std::string> lines;  // after the agent line
  };
  const std::string url = listener_.url("/x");
  const Case cases[] = {
      {"accept: text/html\r\n", {"accept: text/html", "Referer: " + url, "Accept-Language: zh-cn"}},
      // The test looks for the text anywhere, so X-Accept hides the Accept line.
      {"X-Accept: 1\r\n", {"X-Accept: 1", "Referer: " + url, "Accept-Language: zh-cn"}},
      {"REFERER: elsewhere\r\naccept-language: en\r\n",
       {"REFERER: elsewhere", "accept-language: en", kAcceptLine}},
      // A GET carries the caller's lines whatever their names, form lines included.
      {"Content-Type: text/plain\r\nContent-Length: 0\r\n",
       {"Content-Type: text/plain", "Content-Length: 0", kAcceptLine, "Referer: " + url,
        "Accept-Language: zh-cn"}},
      // Lines that are no proper header, or have no value, go out as they are too.
      {"X-Empty:\r\nX-Token;\r\nAccept: text/html\r\n",
       {"X-Empty:", "X-Token;", "Accept: text/html", "Referer: " + url, "Accept-Language: zh-cn"}},
      {"X-A: 1\r\nX-Empty:\r\nX-Token;\r\nNo colon at all\r\n",
       {"X-A: 1", "X-Empty:", "X-Token;", "No colon at all", kAcceptLine, "Referer: " + url,
        "Accept-Language: zh-cn"}},
  };
  // The expected head is: request line, Host, agent, then the caller's lines verbatim and in their
  // order, then whichever defaults the caller's text does not mention. A default is suppressed
  // when its name plus ':' appears anywhere in that text, ignoring case. So 'accept-language: en'
  // leaves Accept in place, while 'X-Accept: 1' removes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra_headers);
    FetchOptions options;
    options.extra_headers = c.extra_headers;
    fetch_with_timeout(url, options);
    std::vector<std::string> expected = {"GET /x HTTP/1.1", host_line(listener_), kAgentLine};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(head_lines(listener_.last_request()), expected);
  }
}

TEST_F(HttpClient, APostKeepsTheCallersVerbAndAddsTheFormLines) {
  listener_.set_reply(RawListener::reply("200 OK", "", "posted"));
  const std::string url = listener_.url("/form");
  FetchOptions options;
  // The lower-case verb is still treated as POST, yet the request line keeps the caller's
  // spelling.
  options.method = "post";
  options.body = "a=1&b=2";

  EXPECT_EQ(fetch_with_timeout(url, options), "posted");
  const std::string request = listener_.last_request();
  // The form lines come after the defaults. Content-Length counts the 7 bytes of "a=1&b=2".
  const std::vector<std::string> expected = {
      "post /form HTTP/1.1",
      host_line(listener_),
      kAgentLine,
      kAcceptLine,
      "Referer: " + url,
      "Accept-Language: zh-cn",
      "Content-Type: application/x-www-form-urlencoded",
      "Content-Length: 7",
  };
  EXPECT_EQ(head_lines(request), expected);
  EXPECT_EQ(body_of(request), "a=1&b=2");
}

TEST_F(HttpClient, OtherVerbsSendNothing) {
  // Each of these verbs is refused before connecting, so the listener records nothing for any of
  // them.
  for (const char* verb : {"PUT", "DELETE", "HEAD"}) {
    FetchOptions options;
    options.method = verb;
    EXPECT_EQ(fetch_with_timeout(listener_.url("/"), options), "") << verb;
  }
  EXPECT_TRUE(listener_.requests().empty());
}

TEST_F(HttpClient, TheBodyComesBackWhateverTheStatusWithTheWholeHeaderBlock) {
  const std::string filler(3000, 'f');  // far beyond 1024 bytes of header block
  listener_.set_reply(
      RawListener::reply("404 Not Found", "X-Filler: " + filler + "\r\n", "no such album"));
  std::string headers = "stale";
  FetchOptions options;
  options.response_headers = &headers;

  EXPECT_EQ(fetch_with_timeout(listener_.url("/missing"), options), "no such album");
  // rfind(x, 0) == 0 tests that headers starts with x. The 404 status line leads the block, and
  // the 3000-byte filler header is kept whole.
  EXPECT_EQ(headers.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_NE(headers.find("X-Filler: " + filler + "\r\n"), std::string::npos);
}

TEST_F(HttpClient, RedirectsAreFollowedOnlyToHttp) {
  std::string headers;
  FetchOptions options;
  options.response_headers = &headers;
  listener_.set_replies({
      RawListener::reply("302 Found", "Location: " + listener_.url("/final") + "\r\n", "moved"),
      RawListener::reply("200 OK", "X-Final: 1\r\n", "final body"),
  });
  // The absolute Location points back to the same listener, so its second scripted reply is the
  // one returned.
  EXPECT_EQ(fetch_with_timeout(listener_.url("/start"), options), "final body");
  // The block is the final response's.
  EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(headers.find("X-Final: 1"), std::string::npos);

  // A POST sent on by a 302 goes on as a GET without its form lines.
  listener_.set_replies({
      RawListener::reply("302 Found", "Location: final\r\n", "moved"),
      RawListener::reply("200 OK", "", "final body"),
  });
  // The relative Location "final" resolves against /form/start to /form/final.
  options.method = "POST";
  options.body = "a=1";
  EXPECT_EQ(fetch_with_timeout(listener_.url("/form/start"), options), "final body");
  const std::string followed = listener_.last_request();
  EXPECT_EQ(followed.rfind("GET /form/final HTTP/1.1\r\n", 0), 0u);
  // The followed request has no Content-Type or Content-Length line, so its body is not carried
  // over either.
  EXPECT_EQ(followed.find("Content-"), std::string::npos);
  // Back to the default GET for the last case.
  options.method.clear();

  // A Location that is not http ends the fetch with an empty body and an empty header block, not
  // the 302's.
  RawListener other;
  other.set_reply(RawListener::reply("302 Found", "Location: file:///etc/passwd\r\n", "moved"));
  EXPECT_EQ(fetch_with_timeout(other.url("/start"), options), "");
  EXPECT_EQ(headers, "");
}

TEST_F(HttpClient, A300Or304WithALocationLineIsTheAnswer) {
  for (const char* status : {"300 Multiple Choices", "304 Not Modified"}) {
    SCOPED_TRACE(status);
    RawListener listener;
    // Only "300 ..." has '0' at both index 1 and index 2, so the 300 reply carries a body and the
    // 304 reply does not.
    const std::string body = status[1] == '0' && status[2] == '0' ? "choose one" : "";
    listener.set_replies({
        RawListener::reply(status, "Location: " + listener.url("/other") + "\r\n", body),
        RawListener::reply("200 OK", "", "followed"),
    });
    std::string headers;
    FetchOptions options;
    options.response_headers = &headers;
    // The Location is not followed. The first reply is the answer, and its status line heads the
    // block.
    EXPECT_EQ(fetch_with_timeout(listener.url("/start"), options), body);
    EXPECT_EQ(headers.rfind(std::string("HTTP/1.1 ") + status, 0), 0u);
    EXPECT_EQ(listener.requests().size(), 1u);
  }
}

// The credentials answer the first host's challenge; a host a redirect leads to gets
// none of them, even when it asks for them with a 401.
TEST_F(HttpClient, CredentialsNeverFollowARedirectToAnotherHost) {
  RawListener other;
  other.set_reply(RawListener::reply("401 Unauthorized", "WWW-Authenticate: Basic realm=\"b\"\r\n",
                                     "who are you"));
  // The first host challenges, gets a retry with credentials, and answers it with a 302 to
  // "localhost": the same machine under another host name, on the other listener's port.
  listener_.set_replies({
      RawListener::reply("401 Unauthorized", "WWW-Authenticate: Basic realm=\"a\"\r\n", ""),
      RawListener::reply(
          "302 Found", "Location: http://localhost:" + std::to_string(other.port()) + "/b\r\n", ""),
  });
  FetchOptions options;
  options.user_name = "u";
  options.password = "p";
  const FetchResult result = fetch_with_cause(listener_.url("/a"), options);
  // The fetch ends at the second host's own 401, and that status is reported rather than treated
  // as a failure.
  EXPECT_EQ(result.status, 401);
  const auto has_credentials = [](const std::string& request) {
    return request.find("\r\nAuthorization:") != std::string::npos;
  };
  const auto first_host = listener_.requests();
  ASSERT_EQ(first_host.size(), 2u);
  // Request index 1 is the retry to the first host, and it carries Authorization. No request to
  // the second host does.
  EXPECT_TRUE(has_credentials(first_host[1]));
  const auto second_host = other.requests();
  ASSERT_FALSE(second_host.empty());
  EXPECT_TRUE(std::none_of(second_host.begin(), second_host.end(), has_credentials));
}

// Twenty redirects are followed; the twenty-first is not, and says why.
TEST_F(HttpClient, RedirectsStopAfterTwenty) {
  // Every reply redirects again, so only the limit stops the loop: the first request plus 20
  // followed ones makes 21.
  listener_.set_reply(RawListener::reply("302 Found", "Location: /again\r\n", ""));
  const FetchResult result = fetch_with_cause(listener_.url("/start"));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.cause, "more than 20 redirects");
  EXPECT_EQ(listener_.requests().size(), 21u);
}

TEST_F(HttpClient, ThroughAProxyTheRequestLineCarriesTheAbsoluteUrl) {
  RawListener server;
  const std::string url = server.url("/a/b?c=\xd5 1");
  // The direct head is recorded first so the proxied head can be compared line by line; only the
  // request line may differ.
  const std::vector<std::string> direct_lines = [&] {
    fetch_with_timeout(url);
    return head_lines(server.last_request());
  }();
  ASSERT_FALSE(direct_lines.empty());

  FetchOptions options;
  options.proxy = "127.0.0.1:" + std::to_string(listener_.port());
  listener_.set_reply(RawListener::reply("200 OK", "", "through the proxy"));
  EXPECT_EQ(fetch_with_timeout(url, options), "through the proxy");
  std::vector<std::string> expected = direct_lines;
  // Through the proxy, the request line holds the full URL, with the space and high byte encoded
  // as in a direct path.
  expected.front() = "GET " + server.url("/a/b?c=%D5%201") + " HTTP/1.1";
  EXPECT_EQ(head_lines(listener_.last_request()), expected);
}

TEST_F(HttpClient, AReplyOverTheCapIsAFailure) {
  // A body just one byte over kMaxReplyBytes is enough for the whole reply to become "".
  listener_.set_reply(RawListener::reply("200 OK", "", std::string(kMaxReplyBytes + 1, 'x')));
  EXPECT_EQ(fetch_with_timeout(listener_.url("/huge")), "");
}

// The same requests through fetch_with_cause: a reply of any status is ok with its
// status, and each failure says why, where fetch_with_timeout gives only "".
TEST_F(HttpClient, FetchWithCauseSaysWhyARequestFailed) {
  int closed_port = 0;
  {
    // The listener is destroyed when the block ends, so its port is expected to refuse
    // connections.
    RawListener gone;
    closed_port = gone.port();
  }
  RawListener stalled;
  stalled.set_stall(true);
  RawListener cut;
  // Content-Length promises 100 bytes, but only 5 arrive before the close.
  cut.set_reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
  // These replies are used in case order. The later cases on listener_ send nothing, so no third
  // reply is needed.
  listener_.set_replies({RawListener::reply("200 OK", "", std::string(kMaxReplyBytes + 1, 'x')),
                         RawListener::reply("404 Not Found", "", "no such album")});
  const std::string huge = listener_.url("/huge");
  const std::string missing = listener_.url("/missing");
  FetchOptions quick;
  quick.timeout_seconds = 1;
  FetchOptions put;
  put.method = "PUT";
  const struct {
    const char* label;
    std::string url;
    FetchOptions options;
    bool ok;
    long status;
    const char* cause;
  } cases[] = {
      {"over the cap", huge, {}, false, 0, "the reply is larger than 64 MiB"},
      {"a 404 is a reply", missing, {}, true, 404, ""},
      {"connection refused",
       "http://127.0.0.1:" + std::to_string(closed_port) + "/",
       {},
       false,
       0,
       "Failed to connect to 127.0.0.1 port"},
      {"body cut short", cut.url("/cut"), {}, false, 0, "transfer closed"},
      {"time limit", stalled.url("/stall"), quick, false, 0, "no reply within 1 s"},
      {"control byte", listener_.url("/a\r\nX: 1"), {}, false, 0, "the URL cannot be sent"},
      {"another verb", listener_.url("/"), put, false, 0, "only GET and POST"},
  };
  // Causes are matched as substrings, so a cause of "" matches anything. An ok result must in
  // addition have an empty cause and the 404's body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const FetchResult result = fetch_with_cause(c.url, c.options);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.cause.find(c.cause), std::string::npos) << result.cause;
    if (c.ok) {
      EXPECT_EQ(result.cause, "");
      EXPECT_EQ(result.body, "no such album");
    } else {
      EXPECT_EQ(result.body, "");
    }
  }
}

TEST_F(HttpClient, ACookieGoesBackOnlyToTheHostThatSetIt) {
  listener_.set_replies({
      RawListener::reply("200 OK", "Set-Cookie: sid=abc; path=/\r\nset-cookie: uin=o10001\r\n",
                         "first"),
      RawListener::reply("200 OK", "", "second"),
  });
  EXPECT_EQ(fetch_with_timeout(listener_.url("/one")), "first");
  // Both lines are stored, since the header name is matched ignoring case. The path attribute is
  // not part of what will be sent.
  EXPECT_EQ(cookie_store_header("http://127.0.0.1"), "sid=abc; uin=o10001");

  EXPECT_EQ(fetch_with_timeout(listener_.url("/two")), "second");
  const std::vector<std::string> lines = head_lines(listener_.last_request());
  // The Cookie line comes last, after the default lines, in the order the cookies were set.
  EXPECT_EQ(lines.back(), "Cookie: sid=abc; uin=o10001");

  // The same server under another host name gets no cookie.
  fetch_with_timeout("http://localhost:" + std::to_string(listener_.port()) + "/three");
  // This checks that the third request really was recorded before asserting that it has no Cookie
  // line.
  ASSERT_EQ(listener_.last_request().rfind("GET /three ", 0), 0u);
  EXPECT_EQ(listener_.last_request().find("Cookie:"), std::string::npos);
}

TEST_F(HttpClient, ACookieFloodLeavesTheNextRequestABoundedCookieLine) {
  std::vector<std::string> replies;
  // Eight replies of 10000 Set-Cookie lines each make 80000 cookies for one host.
  for (int reply = 0; reply < 8; ++reply) {
    std::string lines;
    for (int i = 0; i < 10000; ++i) {
      lines += "Set-Cookie: c" + std::to_string(reply) + "_" + std::to_string(i) + "=v\r\n";
    }
    replies.push_back(RawListener::reply("200 OK", lines, "flood"));
  }
  replies.push_back(RawListener::reply("200 OK", "", "after the flood"));
  listener_.set_replies(replies);
  for (int reply = 0; reply < 8; ++reply) {
    ASSERT_EQ(fetch_with_timeout(listener_.url("/flood")), "flood") << reply;
  }

  EXPECT_EQ(fetch_with_timeout(listener_.url("/next")), "after the flood");
  // The site's newest cookies, oldest first.
  std::string expected = "Cookie: ";
  // The expected line holds the last kMaxCookiesPerSite cookies of the last reply, from c7_(10000
  // - kMaxCookiesPerSite) to c7_9999, joined by "; ".
  for (int i = 10000 - static_cast<int>(kMaxCookiesPerSite); i < 10000; ++i) {
    expected += (i > 10000 - static_cast<int>(kMaxCookiesPerSite) ? "; c7_" : "c7_") +
                std::to_string(i) + "=v";
  }
  EXPECT_EQ(head_lines(listener_.last_request()).back(), expected);
}

TEST_F(HttpClient, ACookieSetAfterARedirectBelongsToTheHostThatSentIt) {
  const std::string port = std::to_string(listener_.port());
  listener_.set_replies({
      RawListener::reply(
          "302 Found", "Set-Cookie: first=1\r\nLocation: http://localhost:" + port + "/b\r\n", ""),
      RawListener::reply("200 OK", "Set-Cookie: planted=1\r\n", "at localhost"),
      RawListener::reply("200 OK", "", "back at 127.0.0.1"),
  });
  ASSERT_EQ(fetch_with_timeout(listener_.url("/a")), "at localhost");
  EXPECT_EQ(cookie_store_header("http://127.0.0.1"), "first=1");
  EXPECT_EQ(cookie_store_header("http://localhost"), "planted=1");

  ASSERT_EQ(fetch_with_timeout(listener_.url("/c")), "back at 127.0.0.1");
  EXPECT_EQ(head_lines(listener_.last_request()).back(), "Cookie: first=1");
}

TEST_F(HttpClient, ASetCookieLineWithoutTheSpaceStoresNothing) {
  // A "Set-Cookie:" with no space after the colon is not recognised as a cookie line.
  listener_.set_reply(RawListener::reply("200 OK", "Set-Cookie:sid=abc\r\n", "body"));
  EXPECT_EQ(fetch_with_timeout(listener_.url("/")), "body");
  EXPECT_EQ(cookie_store_header("http://127.0.0.1"), "");
}

// A window's pump stand-in: counts dispatches and polls `done` in short sleeps.
class CountingPump : public EventPump {
 public:
  void dispatch_pending() override { ++dispatched; }
  // Dispatches before checking the deadline, so even a wait that times out counts at least one
  // dispatch.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) override {
    while (!done()) {
      dispatch_pending();
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    dispatch_pending();
    return true;
  }
  void wake() override {}

  // Atomic because the test reads the count after the fetch, while dispatching ran on the waiting
  // side.
  std::atomic<int> dispatched{0};
};

// A pump whose window is closing: it refuses to wait at all.
class ClosingPump : public EventPump {
 public:
  void dispatch_pending() override {}
  // Never waits: the result is true only when the work is already finished. Anything else makes
  // the client end the request at once.
  bool wait_until(const std::function<bool()>& done, Clock::time_point) override { return done(); }
  void wake() override {}
};

// A pump that records the deadline of every wait and returns at once.
class DeadlinePump : public EventPump {
 public:
  void dispatch_pending() override {}
  // Only the first wait's deadline is used by the test, to compare against the expected limit.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) override {
    deadlines.push_back(deadline);
    return done();
  }
  void wake() override {}

  std::vector<Clock::time_point> deadlines;
};

TEST_F(HttpClient, TheTimeLimitIsTheCallersOr90SecondsFromTheStart) {
  struct Case {
    int timeout_seconds;
    int limit_seconds;
  };
  // 0 and negative values fall back to 90 s. Positive values, even 3600, are used as given.
  for (const Case c : {Case{0, 90}, Case{-5, 90}, Case{1, 1}, Case{7, 7}, Case{3600, 3600}}) {
    SCOPED_TRACE(c.timeout_seconds);
    DeadlinePump pump;
    ScopedEventPump guard(pump);
    FetchOptions options;
    options.method = "PUT";  // the worker ends at once, without a request
    options.timeout_seconds = c.timeout_seconds;
    const auto before = EventPump::Clock::now();
    fetch_with_timeout(listener_.url("/"), options);
    const auto after = EventPump::Clock::now();
    ASSERT_FALSE(pump.deadlines.empty());
    // The deadline must lie between start + limit and end + limit, which shows it is counted from
    // the start of the call.
    EXPECT_GE(pump.deadlines.front(), before + std::chrono::seconds(c.limit_seconds));
    EXPECT_LE(pump.deadlines.front(), after + std::chrono::seconds(c.limit_seconds));
  }
}

TEST_F(HttpClient, AStalledServerGivesAnEmptyResultAtTheLimitWhileThePumpDispatches) {
  listener_.set_stall(true);
  CountingPump pump;
  ScopedEventPump guard(pump);
  std::string headers = "stale";
  FetchOptions options;
  options.timeout_seconds = 1;
  options.response_headers = &headers;

  EXPECT_EQ(fetch_with_timeout(listener_.url("/stall"), options), "");
  EXPECT_EQ(headers, "");
  // More than one dispatch shows the pump ran while the request was waiting, not only once at the
  // end.
  EXPECT_GT(pump.dispatched.load(), 1);
  EXPECT_EQ(listener_.requests().size(), 1u);  // the request did go out
}

TEST_F(HttpClient, APumpThatStopsWaitingEndsTheRequestAtOnce) {
  listener_.set_stall(true);
  ClosingPump pump;
  ScopedEventPump guard(pump);
  // The default 90 seconds would hold a closing window; the call must end now.
  EXPECT_EQ(fetch_with_timeout(listener_.url("/stall")), "");
}

// The command line's pump: no window, but Ctrl-C (here a flag set by another thread,
// as a signal handler would, without waking anyone) must end a stalled request.
TEST_F(HttpClient, ABlockingPumpWhoseGiveUpTestHoldsEndsTheRequestAtOnce) {
  listener_.set_stall(true);
  std::atomic<bool> interrupted{false};
  // The function passed in is the give-up test that this pump polls while it blocks.
  BlockingEventPump pump([&interrupted] { return interrupted.load(); });
  ScopedEventPump guard(pump);
  std::thread later([&interrupted] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interrupted = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_with_timeout(listener_.url("/stall")), "");
  // The default limit is 90 s; giving up is checked ten times a second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  later.join();
}

TEST_F(HttpClient, ARefusedConnectionIsAnEmptyResult) {
  std::string headers = "stale";
  FetchOptions options;
  options.response_headers = &headers;
  // Port 1 on loopback is expected to refuse the connection. The header output is cleared, as with
  // any failure.
  EXPECT_EQ(fetch_with_timeout("http://127.0.0.1:1/", options), "");
  EXPECT_EQ(headers, "");
}

class HttpClientAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_store_clear();
    // Each test gets a freshly started service, so its request log holds only that test's
    // requests.
    ASSERT_TRUE(service_.start());
  }
  void TearDown() override { cookie_store_clear(); }

  std::string url(const std::string& path) const { return "http://" + service_.host_port() + path; }

  sim::AlbumService service_;
};

TEST_F(HttpClientAgainstService, RepliesComeBackWhateverTheStatus) {
  // The expected body comes from the service itself, so no album text is written into the test.
  const std::string album_list = service_.expected_body("/10001/16");
  ASSERT_FALSE(album_list.empty());
  EXPECT_EQ(fetch_with_timeout(url("/10001/16")), album_list);
  // With qqsim_status=500 on the URL, the client still returns the same body as for the plain
  // request.
  EXPECT_EQ(fetch_with_timeout(url("/10001/16?qqsim_status=500")), album_list);
}

TEST_F(HttpClientAgainstService, AStalledReplyEndsAtTheLimitWhileThePumpDispatches) {
  CountingPump pump;
  ScopedEventPump guard(pump);
  FetchOptions options;
  options.timeout_seconds = 1;
  // The stall holds the reply past the 1 s limit, so the fetch ends empty at the limit.
  EXPECT_EQ(fetch_with_timeout(url("/10001/16?qqsim_stall=10000"), options), "");
  EXPECT_GT(pump.dispatched.load(), 1);
}

TEST_F(HttpClientAgainstService, ACookieSetByOneReplyGoesOutWithTheNext) {
  // The route reply sets uin=o10001 for the service's host. The next request to that host must
  // carry it.
  fetch_with_timeout(url("/GetRoute?UIN=10001&qqsim_cookie=uin=o10001"));
  fetch_with_timeout(url("/10001/16"));
  const std::vector<sim::RecordedRequest> requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 1 is the second request. Its headers are searched for the exact name "Cookie".
  const auto& headers = requests[1].headers;
  const auto cookie = std::find_if(headers.begin(), headers.end(),
                                   [](const auto& header) { return header.first == "Cookie"; });
  ASSERT_NE(cookie, headers.end());
  EXPECT_EQ(cookie->second, "uin=o10001");
}

}  // namespace
}  // namespace qqalbum
