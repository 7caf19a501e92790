// download_bench: a driver for run_download_bench.sh.
//   download_bench fetch <host:port> <count> <bytes> <folder>
//     fetches http://<host:port>/blob/<bytes + i>.jpg for i in [0, count) into
//     <folder>/<i>.jpg with download_file, one after another through one FetchSession
//     (as the album download does); prints the time taken.
//   download_bench memory <url> <file>
//     fetches one URL into one file; prints the size written and the peak resident
//     set size of this process.
// Exits non-zero when a fetch fails or a file has the wrong size.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "download/file_fetcher.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: download_bench fetch <host:port> <count> <bytes> <folder>\n"
               "       download_bench memory <url> <file>\n");
  return 2;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

int fetch_many(const std::string& host_port, int count, std::int64_t bytes,
               const std::filesystem::path& folder) {
  const auto started = std::chrono::steady_clock::now();
  std::int64_t total = 0;
  qqalbum::FetchSession session;
  for (int i = 0; i < count; ++i) {
    const std::int64_t size = bytes + i;
    const auto file = folder / (std::to_string(i) + ".jpg");
    const std::string url = "http://" + host_port + "/blob/" + std::to_string(size) + ".jpg";
    if (qqalbum::download_file(session, url, file.string()) != 0) {
      std::fprintf(stderr, "download_bench: %s failed\n", url.c_str());
      return 1;
    }
    std::error_code error;
    if (std::filesystem::file_size(file, error) != static_cast<std::uintmax_t>(size)) {
      std::fprintf(stderr, "download_bench: %s has the wrong size\n", file.c_str());
      return 1;
    }
    total += size;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  std::printf("download_file: %d files, %lld bytes, %lld ms inside the driver\n", count,
              static_cast<long long>(total), static_cast<long long>(ms));
  return 0;
}

int fetch_one(const std::string& url, const std::string& file) {
  if (qqalbum::download_file(url, file) != 0) {
    std::fprintf(stderr, "download_bench: %s failed\n", url.c_str());
    return 1;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  std::printf("bytes %llu maxrss_kib %ld\n", static_cast<unsigned long long>(size), peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "fetch" && argc == 6) {
    const int count = std::atoi(argv[3]);
    const std::int64_t bytes = std::atoll(argv[4]);
    if (count <= 0 || bytes < 0) return usage();
    return fetch_many(argv[2], count, bytes, argv[5]);
  }
  if (mode == "memory" && argc == 4) return fetch_one(argv[2], argv[3]);
  return usage();
}
