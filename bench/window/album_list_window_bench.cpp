// album_list_window_bench: the window loading one large album list, for its peak
// memory against the size of the reply and the time of the load and the first paint.
//
//   album_list_window_bench albums [COUNT]    COUNT empty "<album/>" (default 8,388,096,
//                                             a reply just under the 64 MiB cap)
//   album_list_window_bench long-name [BYTES] one album whose name is BYTES long
//                                             (default 64 MiB less the markup)
//
// A loopback server in this process answers the route lookup and the album list; the
// window runs offscreen (QT_QPA_PLATFORM=offscreen is set when unset). Prints one line:
// reply bytes, rows shown, peak RSS before and after, load and first-paint times.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/desktop_services.h"
#include "app/globals.h"
#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "net/event_pump.h"

namespace {

constexpr std::size_t kReplyCap = 64u << 20;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string list_of_empty_albums(std::size_t count) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<albums>";
  const std::string tail = "</albums>\n";
  std::string xml;
  xml.reserve(head.size() + count * 8 + tail.size());
  xml += head;
  for (std::size_t i = 0; i < count; ++i) xml += "<album/>";
  return xml + tail;
}

std::string list_with_one_long_name(std::size_t name_bytes) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<albums><album><id>long1</id><name>";
  const std::string words = "long album name ";
  xml.reserve(xml.size() + name_bytes + 200);
  for (std::size_t i = 0; i < name_bytes; ++i) xml += words[i % words.size()];
  return xml +
         "</name><cover></cover><createtime>1680321600</createtime><desc>d</desc><num>1</num>"
         "</album></albums>\n";
}

// Answers every connection once: the route reply for "/GetRoute", else the list.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string list) : list_(std::move(list)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      const bool route = head.find("GET /GetRoute") == 0;
      const std::string body =
          route ? "<p>" + host_port() + "</p><s>" + host_port() + "</s>" : std::string();
      const std::string& sent = route ? body : list_;
      const std::string reply_head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
          std::to_string(sent.size()) + "\r\nConnection: close\r\n\r\n";
      send_all(client, reply_head);
      send_all(client, sent);
      ::close(client);
    }
  }
  static void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<std::size_t>(sent);
    }
  }

  std::string list_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Wall-clock and process CPU seconds since a start point: on a shared machine the CPU
// time is the steadier figure.
struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = process_cpu_seconds();

  static double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  double wall_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  double cpu_seconds() const { return process_cpu_seconds() - cpu; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qqalbum;
  const std::string mode = argc > 1 ? argv[1] : "albums";
  std::string list;
  if (mode == "albums") {
    list = list_of_empty_albums(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8388096);
  } else if (mode == "long-name") {
    list =
        list_with_one_long_name(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : kReplyCap - 256);
  } else {
    std::fprintf(stderr, "usage: album_list_window_bench albums [COUNT] | long-name [BYTES]\n");
    return 2;
  }
  const std::size_t reply_bytes = list.size();
  LoopbackServer server(std::move(list));
  if (!server.ok()) {
    std::fprintf(stderr, "album_list_window_bench: no loopback port\n");
    return 1;
  }

  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  start_up_globals();
  QApplication application(argc, argv);
  QtEventPump pump;
  ScopedEventPump installed(pump);
  const auto services = make_system_desktop_services();
  int status = 0;
  {
    MainWindow window(ServiceHosts{server.host_port(), server.host_port()}, *services);
    window.show();
    QApplication::processEvents();
    const long rss_before = peak_rss_kib();

    const Stopwatch load;
    window.编辑框2->setText(QStringLiteral("10001"));
    window.on_ok_clicked();
    const double load_wall = load.wall_seconds();
    const double load_cpu = load.cpu_seconds();

    const Stopwatch paint;
    window.repaint();
    QApplication::processEvents();
    const double paint_wall = paint.wall_seconds();
    const double paint_cpu = paint.cpu_seconds();

    const std::string shown = window.status_pane()->text().toStdString();
    std::printf(
        "%s: reply %zu bytes, status \"%s\", peak RSS %ld KiB before the load, %ld KiB after "
        "(%.2f x the reply), load %.2f s (CPU %.2f s), first paint %.2f s (CPU %.2f s)\n",
        mode.c_str(), reply_bytes, shown.c_str(), rss_before, peak_rss_kib(),
        static_cast<double>(peak_rss_kib()) * 1024.0 / static_cast<double>(reply_bytes), load_wall,
        load_cpu, paint_wall, paint_cpu);
    status = shown.find("共有相册") == std::string::npos ? 1 : 0;
  }
  return status;
}
