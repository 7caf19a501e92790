/*
 * Serves canned HTTP replies on a loopback port and records each request's raw bytes. The
 * constructor binds port 0, seeds replies_ with an empty 200 so an unconfigured listener still
 * answers, and starts serve(), which accepts in 20 ms poll steps and hands each connection to its
 * own thread. handle() reads the head and the body it announces. Then, under mutex_, it records
 * the request and takes the next reply, clamped to the last, along with the stall and hold-open
 * settings in force at that moment. The destructor sets stopping_, which every loop checks, and
 * serve() joins the handlers before it returns.
 */
#include "tests/support/raw_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace qqalbum::testing {

namespace {

constexpr int kPollMs = 20;

// ASCII-only lowering, independent of the C locale.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// The Content-Length of a request's header block; 0 when it has none.
std::size_t request_body_length(const std::string& head) {
  // Searched in the lowered copy but parsed from the original, which has the same length, so the
  // offset fits both; strtoull skips the blank, so "Content-Length: 12" gives 12.
  const std::string lowered = lower(head);
  const std::size_t at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(
      std::strtoull(head.c_str() + at + sizeof("\r\ncontent-length:") - 1, nullptr, 10));
}

}  // namespace

RawListener::RawListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return;
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  // From here on replies_ is never empty, because set_replies ignores an empty list; this keeps
  // replies_.size() - 1 in handle() from wrapping.
  replies_.push_back(reply("200 OK", "", ""));
  thread_ = std::thread([this] { serve(); });
}

RawListener::~RawListener() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string RawListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawListener::set_reply(std::string reply) {
  set_replies({std::move(reply)});
}

void RawListener::set_replies(std::vector<std::string> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (replies.empty()) return;
  replies_ = std::move(replies);
  // The count restarts, so the new list's first reply goes to the next request.
  next_reply_ = 0;
}

void RawListener::set_stall(bool stall) {
  std::lock_guard<std::mutex> lock(mutex_);
  stall_ = stall;
}

void RawListener::set_hold_open(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_open_ = hold;
}

std::vector<std::string> RawListener::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string RawListener::last_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.empty() ? std::string() : requests_.back();
}

std::string RawListener::reply(const std::string& status, const std::string& headers,
                               const std::string& body) {
  std::string text = "HTTP/1.1 " + status + "\r\n" + headers;
  // A caller may supply its own Content-Length, for example one larger than the body, to imitate a
  // cut-off reply; then none is added.
  if (lower(headers).find("content-length:") == std::string::npos) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Connection: close, together with the shutdown after sending, tells the client that the reply
  // ends with the stream.
  return text + "Connection: close\r\n\r\n" + body;
}

void RawListener::serve() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const int connection = ::accept(listen_fd_, nullptr, nullptr);
    if (connection < 0) continue;
    // handlers_ is touched only by this serving thread, so it takes no lock; the threads are
    // joined only after stopping_ is set.
    handlers_.emplace_back([this, connection] {
      handle(connection);
      ::close(connection);
    });
  }
  // Each handler also watches stopping_ in its poll loops, so stalled and held connections end
  // here too.
  for (std::thread& handler : handlers_) handler.join();
}

void RawListener::handle(int connection) {
  // Read one request: the header block, then as many body bytes as it announces.
  std::string received;
  // Stays npos until the header block is complete, then becomes head length plus 4 plus
  // Content-Length: a 100-byte head with "Content-Length: 20" waits for 124 bytes.
  std::size_t wanted = std::string::npos;
  char buffer[4096];
  while (!stopping_ && received.size() < wanted) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    if (wanted == std::string::npos) {
      const std::size_t end = received.find("\r\n\r\n");
      if (end != std::string::npos) wanted = end + 4 + request_body_length(received.substr(0, end));
    }
  }
  // A connection opened ahead and closed unused asked for nothing: no reply is spent.
  if (received.find("\r\n\r\n") == std::string::npos) return;
  std::string answer;
  bool stall = false;
  bool hold_open = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(received);
    // With three replies and five requests the requests get replies 0, 1, 2, 2, 2; next_reply_
    // keeps counting past the end and min clamps it.
    answer = replies_[std::min(next_reply_++, replies_.size() - 1)];
    stall = stall_;
    hold_open = hold_open_;
  }
  // A stalled request has still spent its reply, so the list moves on as if it had been answered.
  if (stall) {
    while (!stopping_) ::poll(nullptr, 0, kPollMs);
    return;
  }
  std::size_t sent = 0;
  while (!stopping_ && sent < answer.size()) {
    const ssize_t put =
        ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  while (hold_open && !stopping_) ::poll(nullptr, 0, kPollMs);
  ::shutdown(connection, SHUT_WR);
}

// Splits at CR LF and stops at the first empty line or when no CR LF remains, so the body is never
// included and a head cut short loses its unfinished last line.
std::vector<std::string> head_lines(const std::string& request) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = request.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    lines.push_back(request.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace qqalbum::testing
