#pragma once
// A photo server on 127.0.0.1 that answers every request from one body as a server that
// honours Range does: "Range:bytes=N-" gets a 206 with the piece from N, N past the end
// a 416, no Range the whole body as a 200. The first Range requests can be answered
// with canned wrong replies instead, as a server that lost track of the photo does; the
// requests after them are honoured again. It holds only the one photo, so an If-Range
// line always matches. One request per connection. Records every request's bytes;
// serves on its own thread; stops in its destructor.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qqalbum::testing {

class RangeServer {
 public:
  // Binds a free loopback port and serves `body`; port() is 0 when it could not.
  explicit RangeServer(std::string body);
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + `path`.
  std::string url(const std::string& path) const;

  // The first Range requests get these whole replies, in order, instead of their piece.
  void set_wrong_replies(std::vector<std::string> replies);

  // Raw bytes of every request so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void handle(int connection);

  std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> wrong_replies_;
  std::size_t wrong_used_ = 0;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace qqalbum::testing
