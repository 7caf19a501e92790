#pragma once
// Kept-alive connections shared by the requests of one account run (the route lookup,
// the album list and the photo lists), whichever threads they run on. A request
// borrows an easy handle, whose connection libcurl keeps open after the reply, and
// gives it back, so the next request to that server goes out at once instead of after
// a connect; one that still needs a new connection takes a connection opened ahead to
// that address when one is ready. A handle serves one thread at a time, so libcurl's
// own caches are never touched by two threads at once.

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/curl_support.h"
#include "net/tls_trust.h"

namespace qqalbum {

// Idle handles kept for later requests; more are closed when given back.
inline constexpr std::size_t kMaxIdleHandles = 8;
// A connection opened ahead that no request took by then is closed.
inline constexpr std::chrono::seconds kOpenedAheadLife{2};
// A kept connection that no request used for this long is closed by close_stale: a
// server that gives each open connection a worker of its own has it back before the
// photo transfers need it. Lists asked for in a burst (the route lookup, the album list
// and the first photo lists) still find theirs; later ones are read ahead, so a new
// connect there costs the run nothing.
inline constexpr std::chrono::milliseconds kIdleLife{250};

// An easy handle and the multi handle that runs it. The multi's pool keeps the
// handle's connections open between its requests, and driving the request through it
// lets the requesting thread notice a stop between short waits instead of at libcurl's
// once-a-second progress call. Either may be null when libcurl cannot make one.
struct RequestHandle {
  CurlEasy easy;
  CurlMulti multi;  // declared last: closed first, with the connections it keeps
};

class ConnectionCache {
 public:
  // Connections opened ahead live `opened_ahead_life` untaken (kOpenedAheadLife by
  // default; a test that must not depend on the machine's speed gives a longer one).
  explicit ConnectionCache(std::chrono::milliseconds opened_ahead_life = kOpenedAheadLife)
      : opened_ahead_life_(opened_ahead_life) {}
  // Closes every kept handle and connection opened ahead; waits for the opening thread.
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // Starts opening `count` connections to host:port on a thread of its own, for later
  // requests there that need a new connection; nothing for count <= 0, and none when
  // the host does not resolve. Each open_ahead waits for the previous one's thread.
  void open_ahead(const std::string& host, int port, int count);
  // Closes those opened ahead over their life ago or closed by the server, and
  // the kept connections idle for over kIdleLife; callers that run long call it now and
  // then, so that a connection no request uses does not hold a place at the server.
  void close_stale();
  // Lets `handle` (one of the caller's own, e.g. run by a multi handle) take a
  // connection opened ahead whenever it needs a new one; must come after any
  // curl_easy_reset of it, and the cache must outlive its transfers.
  void offer_to(CURL* handle);

  // Whom the requests through this cache trust over https (see apply_tls_trust); set
  // before the first borrow.
  void set_trust(TlsTrust trust) { trust_ = std::move(trust); }

  // A handle for one request to `server` ("host:port"): the idle one that served that
  // server last, else any idle one, else a new one; reset to libcurl's defaults except
  // for its open connections, set to the cache's trust and to take connections opened
  // ahead. Null when libcurl cannot make one.
  RequestHandle borrow(const std::string& server);
  // Takes back a handle whose request ended with a reply, to keep its connection for
  // the next request to `server`; a handle without its easy or multi part is ignored.
  void give_back(const std::string& server, RequestHandle handle);

  // How many connections opened ahead requests took so far.
  int taken_ahead() const;
  // How many opened ahead wait for a request now, ready or still connecting.
  int waiting_ahead() const;
  // How many of those are connected and would be handed to the next request now.
  int ready_ahead() const;

 private:
  struct Idle {
    std::string server;
    RequestHandle handle;
    std::chrono::steady_clock::time_point since;
  };
  struct Opened {
    sockaddr_storage address{};
    socklen_t length = 0;
    int fd = -1;
    std::chrono::steady_clock::time_point at;
  };

  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int socket_options(void* self, curl_socket_t fd, curlsocktype purpose);
  // A ready connection opened ahead to `address`, taken out of the list; -1 when none.
  int take_opened(const sockaddr* address, socklen_t length);
  void connect_ahead(const std::string& host, int port, int count);
  // Under mutex_: closes those past their life, closed by the server or failed.
  void drop_stale();

  const std::chrono::milliseconds opened_ahead_life_;
  TlsTrust trust_;  // set before any request, read only afterwards
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;      // under mutex_
  std::vector<Opened> opened_;  // under mutex_
  std::set<int> handed_;        // sockets given to libcurl already connected; under mutex_
  int taken_ = 0;               // under mutex_
  // Only open_ahead and the destructor touch it, never at once.
  std::thread opener_;
};

}  // namespace qqalbum
