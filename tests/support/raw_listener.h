#pragma once
// A tiny HTTP stand-in on 127.0.0.1 for tests that need exact bytes: it records every
// request's raw bytes and answers with canned reply bytes, one request per connection
// (the connection is closed after the reply). Each connection is served on a thread of
// its own, so a client's idle connection (one opened ahead and never used) cannot hold
// back the others; a connection closed before a whole request head is neither recorded
// nor answered. Stops in its destructor.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qqalbum::testing {

class RawListener {
 public:
  // Binds a free loopback port and starts serving; port() is 0 when it could not.
  RawListener();
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // The bound port; 0 when binding failed.
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + `path`.
  std::string url(const std::string& path) const;

  // Every connection gets `reply`.
  void set_reply(std::string reply);
  // The next request gets replies[0], the one after replies[1] and so on, in the order
  // their heads arrive; those after the last get the last one.
  void set_replies(std::vector<std::string> replies);
  // When on, requests are read and recorded but never answered; the connection is
  // held until the listener stops.
  void set_stall(bool stall);
  // When on, the connection stays open after the reply is sent (no end of stream)
  // until the listener stops: a body shorter than its Content-Length then hangs.
  void set_hold_open(bool hold);

  // Raw bytes of every request so far (request line, header block and body), in order.
  std::vector<std::string> requests() const;
  // The last request's bytes; "" when none arrived.
  std::string last_request() const;

  // A canned reply: status line, the given header lines (each ending in CR LF),
  // "Content-Length" of `body` unless `headers` holds one, "Connection: close", body.
  static std::string reply(const std::string& status, const std::string& headers,
                           const std::string& body);

 private:
  void serve();
  void handle(int connection);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> replies_;
  std::size_t next_reply_ = 0;
  bool stall_ = false;
  bool hold_open_ = false;
  std::vector<std::string> requests_;
  std::vector<std::thread> handlers_;  // one per accepted connection; serve() owns it
  std::thread thread_;
};

// The request line and header lines of a raw request, without the blank line and body.
std::vector<std::string> head_lines(const std::string& request);

}  // namespace qqalbum::testing
