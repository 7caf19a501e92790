#include "net/connection_cache.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qqalbum {

namespace {

enum class SocketState { ready, connecting, gone };

// Where a connection opened ahead stands: ready once its connect is done and the server
// has not closed it since (writable, no pending error, nothing to read: a server sends
// nothing before a request, so anything readable is its close); connecting while the
// non-blocking connect is on its way; gone otherwise.
SocketState socket_state(int fd) {
  pollfd p{fd, POLLOUT | POLLIN, 0};
  const int events = ::poll(&p, 1, 0);
  if (events == 0) return SocketState::connecting;
  if (events < 0 || (p.revents & (POLLERR | POLLHUP | POLLIN)) != 0) return SocketState::gone;
  int error = 0;
  socklen_t size = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return SocketState::gone;
  }
  return (p.revents & POLLOUT) != 0 ? SocketState::ready : SocketState::connecting;
}

}  // namespace

ConnectionCache::~ConnectionCache() {
  if (opener_.joinable()) opener_.join();
  std::lock_guard lock(mutex_);
  for (const Opened& o : opened_) ::close(o.fd);
  opened_.clear();
  idle_.clear();
}

void ConnectionCache::open_ahead(const std::string& host, int port, int count) {
  if (count <= 0 || host.empty() || port <= 0 || port > 65535) return;
  if (opener_.joinable()) opener_.join();
  ensure_curl_initialized();
  // The name is resolved here rather than on the caller's thread, which has a request
  // of its own to start.
  opener_ = std::thread([this, host, port, count] { connect_ahead(host, port, count); });
}

void ConnectionCache::connect_ahead(const std::string& host, int port, int count) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // The first address, as libcurl tries first; one that libcurl does not pick is left
  // untaken and closed in time.
  const addrinfo& target = *found;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(target.ai_family, target.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            target.ai_protocol);
    if (fd < 0) return;
    if (::connect(fd, target.ai_addr, target.ai_addrlen) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    Opened o;
    o.length = std::min<socklen_t>(target.ai_addrlen, sizeof(o.address));
    std::memcpy(&o.address, target.ai_addr, o.length);
    o.fd = fd;
    o.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    opened_.push_back(o);
  }
}

void ConnectionCache::close_stale() {
  std::vector<Idle> closing;  // closed after the lock is let go
  std::lock_guard lock(mutex_);
  drop_stale();
  const auto now = std::chrono::steady_clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->since > kIdleLife) {
      closing.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionCache::drop_stale() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(opened_, [&](const Opened& o) {
    const bool stale = now - o.at > opened_ahead_life_ || socket_state(o.fd) == SocketState::gone;
    if (stale) ::close(o.fd);
    return stale;
  });
}

int ConnectionCache::take_opened(const sockaddr* address, socklen_t length) {
  std::lock_guard lock(mutex_);
  drop_stale();
  for (auto it = opened_.begin(); it != opened_.end(); ++it) {
    if (it->length != length || std::memcmp(&it->address, address, length) != 0) continue;
    // drop_stale left only ready ones and those still connecting, for a later request.
    if (socket_state(it->fd) != SocketState::ready) continue;
    const int fd = it->fd;
    opened_.erase(it);
    handed_.insert(fd);
    ++taken_;
    return fd;
  }
  return -1;
}

curl_socket_t ConnectionCache::open_socket(void* self, curlsocktype purpose,
                                           curl_sockaddr* address) {
  auto& cache = *static_cast<ConnectionCache*>(self);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int fd = cache.take_opened(&address->addr, address->addrlen);
    if (fd >= 0) return fd;
  }
  // What libcurl does without this callback.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int ConnectionCache::socket_options(void* self, curl_socket_t fd, curlsocktype) {
  auto& cache = *static_cast<ConnectionCache*>(self);
  std::lock_guard lock(cache.mutex_);
  // A connection opened ahead is connected already: libcurl must not connect it again.
  return cache.handed_.erase(fd) > 0 ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

RequestHandle ConnectionCache::borrow(const std::string& server) {
  RequestHandle handle;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(idle_.begin(), idle_.end(),
                           [&](const Idle& idle) { return idle.server == server; });
    if (it == idle_.end() && !idle_.empty()) it = idle_.begin();
    if (it != idle_.end()) {
      handle = std::move(it->handle);
      idle_.erase(it);
    }
  }
  if (handle.easy) {
    // Every option back to its default; the handle's open connections stay.
    curl_easy_reset(handle.easy.get());
  } else {
    ensure_curl_initialized();
    handle.easy.reset(curl_easy_init());
    handle.multi.reset(curl_multi_init());
    if (!handle.easy || !handle.multi) return {};
  }
  offer_to(handle.easy.get());
  apply_tls_trust(handle.easy.get(), trust_);
  return handle;
}

void ConnectionCache::offer_to(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &ConnectionCache::open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &ConnectionCache::socket_options);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, this);
}

void ConnectionCache::give_back(const std::string& server, RequestHandle handle) {
  if (!handle.easy || !handle.multi) return;
  // Nothing of the ended request (its buffers, header list, callbacks' data) stays
  // pointed at while the handle waits.
  curl_easy_reset(handle.easy.get());
  std::lock_guard lock(mutex_);
  if (idle_.size() >= kMaxIdleHandles) return;  // `handle` closes with its connection
  idle_.push_back({server, std::move(handle), std::chrono::steady_clock::now()});
}

int ConnectionCache::waiting_ahead() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(opened_.size());
}

int ConnectionCache::ready_ahead() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(opened_.begin(), opened_.end(), [](const Opened& o) {
    return socket_state(o.fd) == SocketState::ready;
  }));
}

int ConnectionCache::taken_ahead() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace qqalbum
