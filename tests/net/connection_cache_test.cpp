// The connection cache against the local album service, whose log says which accepted
// connection each request came on: requests that share a cache go over one kept-alive
// connection, a server that closes after each reply costs nothing but the connect, a
// connection opened ahead is taken by the next request that needs one, and one the
// server has closed meanwhile is never handed to a request.

#include "net/connection_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

using sim::AlbumService;

// Longer than any slow machine takes between opening ahead and the request.
constexpr std::chrono::hours kLongLife{1};

// Waits (up to a minute) until `cache` holds `count` connected connections opened ahead.
bool wait_for_ahead(const ConnectionCache& cache, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cache.ready_ahead() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ConnectionCacheTest : public ::testing::Test {
 protected:
  // Fetches the route reply of `qq` through `cache` (none: a request of its own).
  FetchResult route(ConnectionCache* cache, const std::string& qq = "10001") {
    FetchOptions options;
    options.connections = cache;
    return fetch_with_cause("http://" + service_.host_port() + "/GetRoute?UIN=" + qq, options);
  }

  // The connection number of every request the service logged, in order.
  std::vector<int> connections() const {
    std::vector<int> out;
    for (const auto& r : service_.requests()) out.push_back(r.connection);
    return out;
  }

  AlbumService service_;
};

TEST_F(ConnectionCacheTest, RequestsThatShareACacheShareAKeptConnection) {
  struct Case {
    const char* what;
    bool keep_alive;
    bool cached;
    std::vector<int> expected;  // connection of each of three requests
  } cases[] = {
      {"kept alive, one cache", true, true, {1, 1, 1}},
      {"kept alive, no cache", true, false, {1, 2, 3}},
      {"closed after each reply, one cache", false, true, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.set_keep_alive(c.keep_alive);
    ASSERT_TRUE(service_.start());
    ConnectionCache cache;
    for (int i = 0; i < 3; ++i) {
      const FetchResult reply = route(c.cached ? &cache : nullptr);
      EXPECT_TRUE(reply.ok) << reply.cause;
      EXPECT_EQ(reply.status, 200);
      EXPECT_NE(reply.body.find("<p>"), std::string::npos);
    }
    EXPECT_EQ(connections(), c.expected);
    service_.stop();
    service_.clear_requests();
  }
}

TEST_F(ConnectionCacheTest, ARequestTakesAConnectionOpenedAhead) {
  service_.set_keep_alive(true);
  ASSERT_TRUE(service_.start());
  ConnectionCache cache(kLongLife);
  cache.open_ahead("127.0.0.1", service_.port(), 2);
  ASSERT_TRUE(wait_for_ahead(cache, 2));
  // Both connections are made before the request, so the service numbered them 1 and 2;
  // the request comes on one of them and leaves the other waiting.
  ASSERT_TRUE(route(&cache).ok);
  EXPECT_EQ(cache.taken_ahead(), 1);
  EXPECT_EQ(cache.waiting_ahead(), 1);
  ASSERT_EQ(connections().size(), 1u);
  EXPECT_LE(connections()[0], 2);
}

TEST_F(ConnectionCacheTest, AConnectionTheServerClosedIsNeverHandedOver) {
  service_.set_keep_alive(true);
  ASSERT_TRUE(service_.start());
  const int port = service_.port();
  ConnectionCache cache(kLongLife);  // so only the server's close can drop it
  cache.open_ahead("127.0.0.1", port, 1);
  ASSERT_TRUE(wait_for_ahead(cache, 1));
  // The service goes away (closing what it accepted) and comes back on the same port.
  service_.stop();
  ASSERT_TRUE(service_.start("127.0.0.1", port));
  const FetchResult reply = route(&cache);
  EXPECT_TRUE(reply.ok) << reply.cause;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(cache.taken_ahead(), 0);
  EXPECT_EQ(cache.waiting_ahead(), 0);  // found closed and dropped
}

TEST_F(ConnectionCacheTest, NothingIsOpenedForAnUnusableAddress) {
  ConnectionCache cache;
  cache.open_ahead("127.0.0.1", 0, 3);
  cache.open_ahead("", 80, 3);
  cache.open_ahead("127.0.0.1", 80, 0);
  EXPECT_EQ(cache.waiting_ahead(), 0);
  EXPECT_EQ(cache.taken_ahead(), 0);
}

}  // namespace
}  // namespace qqalbum
