/*
 * Answers Range requests from one in-memory body on a loopback port, one connection at a time on a
 * single serving thread. The constructor binds port 0, reads back the port the kernel chose, then
 * starts serve(), which polls the listening socket in 20 ms steps so the destructor's stopping_
 * flag is noticed. handle() reads up to the blank line and records the request under mutex_. It
 * spends a canned wrong reply only on a request that carries Range; otherwise it builds a 200, 206
 * or 416 with RawListener::reply.
 */
#include "tests/support/range_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/raw_listener.h"

namespace qqalbum::testing {

namespace {

constexpr int kPollMs = 20;

// The N of a "Range:bytes=N-" line (any letter case, blanks allowed); -1 when the
// request has none.
long long range_start(const std::string& request) {
  // Header lines only: head_lines stops at the blank line, so nothing after the head can be taken
  // for a Range line.
  for (const std::string& line : head_lines(request)) {
    std::string lowered;
    // Blanks are dropped and letters lowered, so "Range: Bytes=100-" becomes "range:bytes=100-"
    // and yields 100; with "100-199" the end is ignored because strtoll stops at the dash.
    for (char c : line) {
      if (c == ' ') continue;
      lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (lowered.rfind("range:bytes=", 0) == 0) {
      return std::strtoll(lowered.c_str() + sizeof("range:bytes=") - 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

RangeServer::RangeServer(std::string body) : body_(std::move(body)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return;
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port was left 0 for bind, so getsockname is what writes the chosen port back into address.
  socklen_t length = sizeof(address);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, after port_ and listen_fd_ are set, so serve() never sees a half-made server.
  thread_ = std::thread([this] { serve(); });
}

RangeServer::~RangeServer() {
  // serve() and handle() check this flag between 20 ms polls and between sends, which lets the
  // join below finish.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string RangeServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RangeServer::set_wrong_replies(std::vector<std::string> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  wrong_replies_ = std::move(replies);
  // The count restarts, so a new list begins with its first reply even when an earlier list was
  // partly spent.
  wrong_used_ = 0;
}

std::vector<std::string> RangeServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RangeServer::serve() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const int connection = ::accept(listen_fd_, nullptr, nullptr);
    if (connection < 0) continue;
    // Handled inline: a second connection waits in the backlog of 16 until this one is answered
    // and closed.
    handle(connection);
    ::close(connection);
  }
}

void RangeServer::handle(int connection) {
  // Photo requests carry no body: the header block is the whole request.
  std::string received;
  char buffer[4096];
  // Stops at the end of the header block; a client that closes early leaves a partial request,
  // which is still recorded, with from -1 when no Range line arrived.
  while (!stopping_ && received.find("\r\n\r\n") == std::string::npos) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  const long long from = range_start(received);
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(received);
    // Plain requests in between get the whole body and do not move wrong_used_.
    if (from >= 0 && wrong_used_ < wrong_replies_.size()) {
      answer = wrong_replies_[wrong_used_++];
    }
  }
  const auto size = static_cast<long long>(body_.size());
  if (!answer.empty()) {
    // A canned wrong reply stands in for this one.
  } else if (from < 0) {
    answer = RawListener::reply("200 OK", "", body_);
  } else if (from >= size) {
    answer = RawListener::reply("416 Range Not Satisfiable",
                                "Content-Range: bytes */" + std::to_string(size) + "\r\n", "");
  } else {
    // With a 1000-byte body, from 400 gives "bytes 400-999/1000" and the last 600 bytes.
    answer = RawListener::reply("206 Partial Content",
                                "Content-Range: bytes " + std::to_string(from) + "-" +
                                    std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n",
                                body_.substr(static_cast<std::size_t>(from)));
  }
  std::size_t sent = 0;
  while (!stopping_ && sent < answer.size()) {
    const ssize_t put =
        ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    // A send error or a closed peer ends the reply early; SHUT_WR then marks the end of stream
    // either way, and serve() closes the socket.
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  ::shutdown(connection, SHUT_WR);
}

}  // namespace qqalbum::testing
