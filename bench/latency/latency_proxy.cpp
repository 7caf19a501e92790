// latency_proxy: a TCP relay that stands for a network link with a fixed one-way
// delay, for machines whose kernel has no netem. Every connection accepted on
// 127.0.0.1:<listen> is relayed to <target>; every chunk read from either side is
// handed to the other side <delay> ms after it arrived, in order. An end of stream
// (half-close) travels the same way, after the bytes queued before it. A new
// connection lets its first client byte leave only one round trip after the accept,
// as a TCP handshake over the link would; the relay itself adds no bandwidth limit.
//
//   latency_proxy --listen PORT --target HOST:PORT [--delay-ms 25]
//
// PORT 0 picks a free port. Prints "latency_proxy listening on 127.0.0.1:<port>" and
// relays until SIGINT or SIGTERM. One thread, one poll loop; a reset or a failed
// write on either side closes both sides at once (queued bytes are dropped).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qqalbum {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes held per direction before the relay stops reading that side.
constexpr std::size_t kMaxQueuedBytes = 16u << 20;
// Connections relayed at once; more wait in the listen backlog.
constexpr std::size_t kMaxLinks = 256;

// An owned file descriptor; -1 holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // The descriptor; -1 when none is held.
  int get() const { return fd_; }
  // Closes the descriptor held, if any.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One piece in flight: bytes, or the end of the stream when `bytes` is empty.
struct Piece {
  Clock::time_point due;
  std::string bytes;
};

// One direction of a relayed connection: read from one socket, written to the other.
struct Direction {
  std::deque<Piece> queue;
  std::size_t queued_bytes = 0;
  std::size_t head_sent = 0;       // bytes of queue.front() already written
  Clock::time_point not_before{};  // no piece leaves before this (the handshake)
  bool read_ended = false;         // end of stream seen and queued
  bool write_ended = false;        // end of stream passed on (SHUT_WR done)
  bool wants_write = false;        // a due piece met a full socket buffer

  // Whether more may be read from the source now.
  bool can_read() const { return !read_ended && queued_bytes < kMaxQueuedBytes; }
  // When the head of the queue is due; nullopt for an empty queue.
  std::optional<Clock::time_point> next_due() const {
    if (queue.empty()) return std::nullopt;
    return queue.front().due;
  }
};

// A relayed connection: the accepted client socket and the socket to the target.
struct Link {
  Fd client;
  Fd server;
  Direction up;    // client -> server
  Direction down;  // server -> client
  bool broken = false;

  bool finished() const { return broken || (up.write_ended && down.write_ended); }
};

struct Options {
  int listen_port = -1;
  std::string target_host;
  std::string target_port;
  int delay_ms = 25;
};

int usage() {
  std::fprintf(stderr, "usage: latency_proxy --listen PORT --target HOST:PORT [--delay-ms 25]\n");
  return 2;
}

// Parses a whole decimal number in [low, high]; nullopt otherwise.
std::optional<int> parse_int(const std::string& text, int low, int high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--listen") {
      const auto port = parse_int(value, 0, 65535);
      if (!port) return std::nullopt;
      o.listen_port = *port;
    } else if (name == "--target") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 || !parse_int(value.substr(colon + 1), 1, 65535))
        return std::nullopt;
      o.target_host = value.substr(0, colon);
      o.target_port = value.substr(colon + 1);
    } else if (name == "--delay-ms") {
      const auto delay = parse_int(value, 0, 60000);
      if (!delay) return std::nullopt;
      o.delay_ms = *delay;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.listen_port < 0 || o.target_host.empty()) return std::nullopt;
  return o;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void set_nodelay(int fd) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

// The listening socket on 127.0.0.1:`port`; an empty Fd when it cannot bind.
Fd listen_on(int port, int& bound_port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  if (::listen(fd.get(), 128) != 0 || !set_nonblocking(fd.get())) return {};
  socklen_t len = sizeof(addr);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port = ntohs(addr.sin_port);
  return fd;
}

// A blocking connect to the target, then non-blocking; an empty Fd on failure. The
// target is local (loopback or our own namespace), so the connect is quick.
Fd connect_to(const addrinfo& target) {
  Fd fd(::socket(target.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  if (::connect(fd.get(), target.ai_addr, target.ai_addrlen) != 0) return {};
  if (!set_nonblocking(fd.get())) return {};
  set_nodelay(fd.get());
  return fd;
}

// Reads what `from` has into `dir`'s queue, due `delay` from now.
void read_side(int from, Direction& dir, Clock::duration delay, bool& broken) {
  char buffer[kReadChunk];
  while (dir.can_read()) {
    const ssize_t n = ::recv(from, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) broken = true;
      return;
    }
    const Clock::time_point due = std::max(Clock::now(), dir.not_before) + delay;
    if (n == 0) {
      dir.read_ended = true;
      dir.queue.push_back(Piece{due, {}});
      return;
    }
    dir.queue.push_back(Piece{due, std::string(buffer, static_cast<std::size_t>(n))});
    dir.queued_bytes += static_cast<std::size_t>(n);
  }
}

// Writes the pieces of `dir` that are due by `now` to `to`.
void write_side(int to, Direction& dir, Clock::time_point now, bool& broken) {
  dir.wants_write = false;
  while (!dir.queue.empty() && dir.queue.front().due <= now) {
    Piece& head = dir.queue.front();
    if (head.bytes.empty()) {
      ::shutdown(to, SHUT_WR);
      dir.write_ended = true;
      dir.queue.pop_front();
      continue;
    }
    const ssize_t n = ::send(to, head.bytes.data() + dir.head_sent,
                             head.bytes.size() - dir.head_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        dir.wants_write = true;
      } else {
        broken = true;
      }
      return;
    }
    dir.head_sent += static_cast<std::size_t>(n);
    if (dir.head_sent == head.bytes.size()) {
      dir.queued_bytes -= head.bytes.size();
      dir.head_sent = 0;
      dir.queue.pop_front();
    }
  }
}

short events_for(const Direction& reading, const Direction& writing) {
  short events = 0;
  if (reading.can_read()) events |= POLLIN;
  if (writing.wants_write) events |= POLLOUT;
  return events;
}

// A side that reports an error, or hang-up while it has nothing more to give, is gone.
void check_side(short revents, const Direction& reading, const Direction& writing, bool& broken) {
  if (revents & POLLERR) broken = true;
  if ((revents & POLLHUP) && reading.read_ended && !writing.write_ended) broken = true;
}

int run(const Options& options) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  Fd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signal_fd.get() < 0) return 1;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(options.target_host.c_str(), options.target_port.c_str(), &hints, &found) !=
          0 ||
      found == nullptr) {
    std::fprintf(stderr, "latency_proxy: cannot resolve %s\n", options.target_host.c_str());
    return 1;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> target(found, &::freeaddrinfo);

  int port = 0;
  Fd listener = listen_on(options.listen_port, port);
  if (listener.get() < 0) {
    std::fprintf(stderr, "latency_proxy: cannot listen on 127.0.0.1:%d\n", options.listen_port);
    return 1;
  }
  std::printf("latency_proxy listening on 127.0.0.1:%d, relaying to %s:%s, %d ms each way\n", port,
              options.target_host.c_str(), options.target_port.c_str(), options.delay_ms);
  std::fflush(stdout);

  const Clock::duration delay = std::chrono::milliseconds(options.delay_ms);
  std::list<Link> links;
  std::vector<pollfd> fds;
  while (true) {
    // Poll set: signals, listener, then client and server of every link in order.
    fds.clear();
    fds.push_back({signal_fd.get(), POLLIN, 0});
    fds.push_back({listener.get(), static_cast<short>(links.size() < kMaxLinks ? POLLIN : 0), 0});
    std::optional<Clock::time_point> wake;
    const auto earliest = [&wake](std::optional<Clock::time_point> t) {
      if (t && (!wake || *t < *wake)) wake = t;
    };
    for (const Link& link : links) {
      fds.push_back({link.client.get(), events_for(link.up, link.down), 0});
      fds.push_back({link.server.get(), events_for(link.down, link.up), 0});
      if (!link.up.wants_write) earliest(link.up.next_due());
      if (!link.down.wants_write) earliest(link.down.next_due());
    }
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    if (wake) {
      const auto left = std::max<Clock::duration>(*wake - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout_ptr = &timeout;
    }
    if (::ppoll(fds.data(), fds.size(), timeout_ptr, nullptr) < 0 && errno != EINTR) return 1;
    if (fds[0].revents & POLLIN) break;

    std::size_t at = 2;
    for (Link& link : links) {
      const short client_events = fds[at++].revents;
      const short server_events = fds[at++].revents;
      if (client_events & (POLLIN | POLLHUP | POLLERR) && link.up.can_read())
        read_side(link.client.get(), link.up, delay, link.broken);
      if (server_events & (POLLIN | POLLHUP | POLLERR) && link.down.can_read())
        read_side(link.server.get(), link.down, delay, link.broken);
      check_side(client_events, link.up, link.down, link.broken);
      check_side(server_events, link.down, link.up, link.broken);
      const Clock::time_point now = Clock::now();
      if (!link.broken) write_side(link.server.get(), link.up, now, link.broken);
      if (!link.broken) write_side(link.client.get(), link.down, now, link.broken);
    }
    links.remove_if([](const Link& link) { return link.finished(); });

    if (fds[1].revents & POLLIN) {
      while (links.size() < kMaxLinks) {
        Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (client.get() < 0) break;
        Fd server = connect_to(*target);
        if (server.get() < 0) continue;  // the client sees its connection closed
        set_nodelay(client.get());
        Link& link = links.emplace_back();
        link.client = std::move(client);
        link.server = std::move(server);
        // SYN out and SYN-ACK back before the client's first byte may leave.
        link.up.not_before = Clock::now() + 2 * delay;
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace qqalbum

int main(int argc, char** argv) {
  const auto options = qqalbum::parse_options(argc, argv);
  if (!options) return qqalbum::usage();
  return qqalbum::run(*options);
}
