// latency_driver: the album download engine on the bench album, for
// run_latency_bench.sh.
//
//   latency_driver <route host:port> <qq> <count> <bytes> <save folder>
//
// Runs download_album for album "bench-<count>-<bytes>" of account <qq> into <save
// folder> (which must exist), as a click on the start button would, with a window
// stand-in that keeps only the last status text. Prints one line:
//   engine: <files> files, total <ms> ms, photos <ms> ms, status <last status text>
// where "photos" counts from the first photo's progress text to the end (the route
// lookup and the photo list are in "total" only). Exits non-zero unless the run ended
// with the done text and exactly <count> files of <bytes> bytes were written.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "download/album_download.h"

namespace qqalbum {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDoneText = "相册下载完成!!";
constexpr const char* kProgressPrefix = "下载信息：";

// The window stand-in: no window events, never stopped, message boxes to stderr.
class BenchUi final : public DownloadUi {
 public:
  void set_status_text(const std::string& text) override {
    if (!first_photo_ && text.rfind(kProgressPrefix, 0) == 0) first_photo_ = Clock::now();
    last_status_ = text;
  }
  void set_running(bool) override {}
  void show_message_box(const std::string& text, const std::string& caption) override {
    std::fprintf(stderr, "latency_driver: message box %s: %s\n", caption.c_str(), text.c_str());
  }
  void dispatch_pending_events() override {}
  bool stop_requested() const override { return false; }
  void set_stop_requested(bool) override {}

  // The last status text written; "" when none was.
  const std::string& last_status() const { return last_status_; }
  // When the first photo's progress text was written; nullopt when none was.
  std::optional<Clock::time_point> first_photo() const { return first_photo_; }

 private:
  std::string last_status_;
  std::optional<Clock::time_point> first_photo_;
};

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

int usage() {
  std::fprintf(stderr,
               "usage: latency_driver <route host:port> <qq> <count> <bytes> <save folder>\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc != 6) return usage();
  const std::string route = argv[1];
  const std::string qq = argv[2];
  const int count = std::atoi(argv[3]);
  const long long bytes = std::atoll(argv[4]);
  std::string folder = argv[5];
  if (count <= 0 || bytes < 0 || folder.empty()) return usage();
  if (folder.back() != '/') folder += '/';

  AlbumJob job;
  job.qq_number = qq;
  job.album_id = "bench-" + std::to_string(count) + "-" + std::to_string(bytes);
  job.album_name = job.album_id;
  job.photo_total = count;
  job.save_folder = folder;

  BenchUi ui;
  const Clock::time_point started = Clock::now();
  download_album(ServiceHosts{route, route}, job, ui);
  const Clock::time_point ended = Clock::now();

  int files = 0;
  int wrong_size = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    ++files;
    if (it->file_size(ec) != static_cast<std::uintmax_t>(bytes)) ++wrong_size;
  }

  const long long photos_ms = ui.first_photo() ? ms_between(*ui.first_photo(), ended) : -1;
  std::printf("engine: %d files, total %lld ms, photos %lld ms, status %s\n", files,
              ms_between(started, ended), photos_ms, ui.last_status().c_str());
  if (ui.last_status() != kDoneText || files != count || wrong_size != 0) {
    std::fprintf(stderr,
                 "latency_driver: expected %d files of %lld bytes, found %d (%d sized wrong)\n",
                 count, bytes, files, wrong_size);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace qqalbum

int main(int argc, char** argv) {
  return qqalbum::run(argc, argv);
}
