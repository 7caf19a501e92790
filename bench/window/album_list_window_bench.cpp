// album_list_window_bench: the window loading one large album list, for its peak
// memory against the size of the reply, the time of the load and the first paint, and
// the longest gap of the window's event loop while the list is loaded and shown.
//
//   album_list_window_bench albums [COUNT]    COUNT empty "<album/>" (default 8,388,096,
//                                             a reply just under the 64 MiB cap)
//   album_list_window_bench long-name [BYTES] one album whose name is BYTES long
//                                             (default 64 MiB less the markup)
//   album_list_window_bench shown [COUNT]     COUNT albums with a name, a description, a
//                                             cover URL and a count each (default the
//                                             album cap, 100,000)
//   --download (after the mode)               then "下载全部相册" of the list shown into
//                                             a temporary folder: every photo list empty
//
// A loopback server in this process answers the route lookup, the album list and the
// photo lists; the window runs offscreen (QT_QPA_PLATFORM=offscreen is set when unset).
// A 5 ms timer on the window thread measures the event loop's gaps. Prints one line per
// phase (load, show: a paint, the view scrolled to its end and the last row selected,
// download) with its longest gap, then peak RSS before and after.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/album_list_model.h"
#include "app/desktop_services.h"
#include "app/globals.h"
#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "catalogue/album_list.h"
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

// `count` albums as a real account lists them: ID, name, cover URL, a child the window
// does not read, description and photo count.
std::string list_of_full_albums(std::size_t count) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<data>";
  xml.reserve(count * 220 + 64);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    xml += "<album><id>V13Rf0a12b" + n + "</id><name>相册 " + n +
           "</name><cover>http://127.0.0.1:1/cover/" + n + ".jpg</cover><x/><desc>第 " + n +
           " 个相册的简介，说几句话</desc><total>12</total></album>";
  }
  return xml + "</data>\n";
}

// Answers each connection once, on a few worker threads (a connection opened ahead and
// never used holds one worker until the client closes it): the route reply for
// "/GetRoute", an empty photo list for "/http_staload.cgi", 404 for a cover, else the
// album list.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string list) : list_(std::move(list)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    for (const int client : clients_) ::close(client);
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  static constexpr int kWorkers = 8;

  void accept_all() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) break;
      const timeval limit{5, 0};  // a connection nobody writes to frees its worker
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      const std::lock_guard<std::mutex> lock(mutex_);
      clients_.push_back(client);
      queued_.notify_one();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queued_.notify_all();
  }

  void serve() {
    for (;;) {
      int client = -1;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [this] { return stopping_ || !clients_.empty(); });
        if (clients_.empty()) return;
        client = clients_.front();
        clients_.pop_front();
      }
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    std::string status = "200 OK";
    std::string body;
    const std::string* sent = &body;
    if (head.rfind("GET /GetRoute", 0) == 0) {
      body = "<p>" + host_port() + "</p><s>" + host_port() + "</s>";
    } else if (head.rfind("GET /http_staload.cgi", 0) == 0) {
      body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<data></data>\n";
    } else if (head.rfind("GET /cover/", 0) == 0) {
      status = "404 Not Found";
    } else {
      sent = &list_;
    }
    const std::string reply_head =
        "HTTP/1.1 " + status +
        "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(sent->size()) +
        "\r\nConnection: close\r\n\r\n";
    send_all(client, reply_head);
    send_all(client, *sent);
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
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<int> clients_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// The longest time between two turns of the window thread's event loop, measured by a
// fast timer: reset at the start of each phase.
class GapMeter {
 public:
  GapMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start(5);
  }
  void reset() {
    last_ = std::chrono::steady_clock::now();
    longest_ = 0;
  }
  // The longest gap since reset(), the time since the last tick included.
  double longest_seconds() {
    tick();
    return longest_;
  }

 private:
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    longest_ = std::max(longest_, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  QTimer timer_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  double longest_ = 0;
};

// Browser, dialogs and boxes that do nothing: the bench never waits for a user.
class QuietServices final : public qqalbum::DesktopServices {
 public:
  void open_url(const QString&) override {}
  QString pick_folder(QWidget*, const QString&) override { return {}; }
  QString program_folder() override { return QString::fromStdString(folder_); }
  void show_message_box(QWidget*, const QString& text, const QString&) override {
    std::printf("message box: %s\n", text.toStdString().c_str());
  }
  void show_failure_box(QWidget*, const QString& summary, const QString&, const QString&) override {
    std::printf("failure box: %s\n", summary.toStdString().c_str());
  }
  std::string folder_ = "/tmp";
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each phase's line as soon as it is known
  const std::string mode = argc > 1 ? argv[1] : "albums";
  bool download = false;
  const char* count_arg = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--download") == 0) {
      download = true;
    } else {
      count_arg = argv[i];
    }
  }
  std::string list;
  if (mode == "albums") {
    list = list_of_empty_albums(count_arg ? std::strtoull(count_arg, nullptr, 10) : 8388096);
  } else if (mode == "long-name") {
    list = list_with_one_long_name(count_arg ? std::strtoull(count_arg, nullptr, 10)
                                             : kReplyCap - 256);
  } else if (mode == "shown") {
    list = list_of_full_albums(count_arg ? std::strtoull(count_arg, nullptr, 10) : kMaxAlbums);
  } else {
    std::fprintf(stderr,
                 "usage: album_list_window_bench albums [COUNT] | long-name [BYTES] | shown "
                 "[COUNT]  [--download]\n");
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
  QuietServices services;
  const std::filesystem::path save =
      std::filesystem::temp_directory_path() / ("qqalbum-window-bench-" + std::to_string(getpid()));
  int status = 0;
  Stopwatch teardown;
  {
    MainWindow window(ServiceHosts{server.host_port(), server.host_port()}, services);
    QObject::connect(&window, &MainWindow::closing, &window, [&pump] { pump.shut_down(); });
    window.show();
    QApplication::processEvents();
    GapMeter gaps;
    const long rss_before = peak_rss_kib();

    gaps.reset();
    const Stopwatch load;
    window.编辑框2->setText(QStringLiteral("10001"));
    window.on_ok_clicked();
    const double load_wall = load.wall_seconds();
    const double load_cpu = load.cpu_seconds();
    const double load_gap = gaps.longest_seconds();
    const int rows = window.album_list_model()->rowCount();

    gaps.reset();
    const Stopwatch paint;
    window.repaint();
    QApplication::processEvents();
    const double paint_wall = paint.wall_seconds();
    const double paint_cpu = paint.cpu_seconds();
    // A user's first looks at a long list: to its end, the last row selected (its cover
    // is fetched and found missing), back to the top.
    QScrollBar* bar = window.超级列表框1->verticalScrollBar();
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    if (rows > 0) {
      window.超级列表框1->setCurrentIndex(window.album_list_model()->index(rows - 1, 0));
    }
    QApplication::processEvents();
    bar->setValue(0);
    QApplication::processEvents();
    const double show_gap = gaps.longest_seconds();

    const std::string shown = window.status_pane()->text().toStdString();
    std::printf("%s: reply %zu bytes, %d rows, status \"%s\"\n", mode.c_str(), reply_bytes, rows,
                shown.c_str());
    std::printf("  load: %.2f s (CPU %.2f s), longest gap %.3f s\n", load_wall, load_cpu, load_gap);
    std::printf("  show: first paint %.2f s (CPU %.2f s), longest gap %.3f s\n", paint_wall,
                paint_cpu, show_gap);

    if (download && rows > 0) {
      std::filesystem::create_directories(save);
      window.编辑框_保存路径->setText(QString::fromStdString(save.string() + "/"));
      gaps.reset();
      const Stopwatch run;
      window.on_download_all_menu();
      while (window.account_download_running()) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      }
      std::printf("  download: %.2f s (CPU %.2f s), longest gap %.3f s, status \"%s\"\n",
                  run.wall_seconds(), run.cpu_seconds(), gaps.longest_seconds(),
                  window.status_pane()->text().toStdString().c_str());
    }
    std::printf("  peak RSS %ld KiB before the load, %ld KiB at the end (%.2f x the reply)\n",
                rss_before, peak_rss_kib(),
                static_cast<double>(peak_rss_kib()) * 1024.0 / static_cast<double>(reply_bytes));
    teardown = Stopwatch();
    status =
        shown.find("共有相册") == std::string::npos && shown.find("列表过长") == std::string::npos
            ? 1
            : 0;
  }
  std::printf("  window closed %.2f s after the end\n", teardown.wall_seconds());
  std::error_code ignored;
  std::filesystem::remove_all(save, ignored);
  std::printf("  folder removed %.2f s after the end\n", teardown.wall_seconds());
  return status;
}
