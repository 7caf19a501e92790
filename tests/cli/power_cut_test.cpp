// A power cut in the middle of a download, on a real file system: the save folder is a
// small ext4 image on a loop device, shut down mid-run as a power cut leaves it (the
// journal not flushed), checked with e2fsck, mounted again and downloaded once more.
// Every photo must then be what the service serves, and nothing of the run may stay
// half done. It needs root and a loop device, and says why it skips where they lack.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/exit_status.h"
#include "tests/cli/cli_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::read_file_bytes;
using testing::TempDir;

// EXT4_IOC_SHUTDOWN and its flag that drops what the journal has not yet written.
constexpr unsigned long kExt4Shutdown = 0x8004587d;
constexpr std::uint32_t kGoingNoLogFlush = 2;

// The account's album "百张大图": 100 photos of 1 MiB, each with an ETag.
constexpr int kPhotos = 100;
constexpr std::int64_t kPhotoBytes = 1 << 20;
// Cuts in one test, each on a fresh disk: a cut loses bytes only where a writeback met
// a write at the wrong moment, which one cut alone finds now and then.
constexpr int kCuts = 12;

// Runs a tool to its end; its exit status, and what it printed in `output`.
int run_tool(const std::vector<std::string>& args, const fs::path& log, std::string* output) {
  ChildProcess tool(args, log);
  const int status = tool.wait();
  if (output != nullptr) *output = read_file_bytes(log);
  return status;
}

// An ext4 image attached to a loop device and mounted, for as long as it lives: the
// file system unmounted and the device detached at the end, whatever happened.
class MountedImage {
 public:
  MountedImage(const fs::path& image, const fs::path& at, const fs::path& log)
      : at_(at), log_(log) {
    std::string device;
    if (run_tool({"losetup", "--find", "--show", image.string()}, log_, &device) != 0) {
      why_not_ = "no loop device: " + device;
      return;
    }
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    device_ = device;
    std::string said;
    if (run_tool({"mount", "-t", "ext4", device_, at_.string()}, log_, &said) != 0) {
      why_not_ = "cannot mount an ext4 image: " + said;
      return;
    }
    mounted_ = true;
  }
  ~MountedImage() { release(); }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  // "" when mounted, else why not.
  const std::string& why_not() const { return why_not_; }

  // Unmounts and detaches; "" when both went through (or were not needed), else what
  // failed.
  std::string release() {
    std::string failed;
    if (mounted_) {
      std::string said;
      if (run_tool({"umount", at_.string()}, log_, &said) != 0) {
        // Lazily, so that the test never leaves a mount behind.
        run_tool({"umount", "-l", at_.string()}, log_, nullptr);
        failed += "umount: " + said;
      }
      mounted_ = false;
    }
    if (!device_.empty()) {
      std::string said;
      if (run_tool({"losetup", "-d", device_}, log_, &said) != 0) failed += "losetup -d: " + said;
      device_.clear();
    }
    return failed;
  }

 private:
  fs::path at_;
  fs::path log_;
  std::string device_;
  bool mounted_ = false;
  std::string why_not_;
};

// The files under `root` whose names end in `suffix`, with their sizes.
std::vector<std::pair<fs::path, std::uintmax_t>> files_ending(const fs::path& root,
                                                              const std::string& suffix) {
  std::vector<std::pair<fs::path, std::uintmax_t>> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(suffix)) continue;
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(it->path(), size_error);
    if (!size_error) found.emplace_back(it->path(), size);
  }
  return found;
}

// Mid-run, with photos already saved and others well on their way: the disk is cut off
// as a power cut would leave it, the program killed, the image checked and mounted again,
// and a second run finishes the album. Every photo then holds exactly the bytes the
// service serves, and no .part file is left.
TEST(PowerCut, EveryPhotoIsWholeAfterACutAndOneMoreRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device and mount ext4";
  sim::AlbumService service;
  service.set_keep_alive(true);
  ASSERT_TRUE(service.start());
  const std::string album = "bench-" + std::to_string(kPhotos) + "-" + std::to_string(kPhotoBytes);
  const std::string served = service.expected_body("/blob/" + std::to_string(kPhotoBytes) + ".jpg");
  ASSERT_EQ(served.size(), static_cast<std::size_t>(kPhotoBytes));

  for (int cut = 1; cut <= kCuts; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    const fs::path disk = dir.path() / "disk";
    const fs::path log = dir.path() / "tool.log";
    fs::create_directory(disk);
    {
      // Room for every photo twice over, and the journal.
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 2 * kPhotos * kPhotoBytes + (32 << 20)), 0);
      ::close(fd);
    }
    std::string said;
    if (run_tool({"mkfs.ext4", "-q", "-F", image.string()}, log, &said) != 0) {
      GTEST_SKIP() << "cannot make an ext4 image (mkfs.ext4): " << said;
    }
    const fs::path out = disk / "out";
    const std::vector<std::string> download = {"download",     sim::kLargeQq,      album,
                                               "-o",           out.string(),       "--no-progress",
                                               "--route-host", service.host_port()};

    {
      MountedImage mounted(image, disk, log);
      if (!mounted.why_not().empty()) GTEST_SKIP() << mounted.why_not();
      fs::create_directory(out);
      std::vector<std::string> args = {QQALBUM_CLI_PATH};
      args.insert(args.end(), download.begin(), download.end());
      ChildProcess run(args, dir.path() / "run.log");
      ASSERT_TRUE(run.started());
      // Until a few photos are saved and some .part files are on their way. Meanwhile
      // the .part files are written back to the disk as they grow, as the kernel's
      // flusher may do at any moment (memory pressure, dirty pages grown old): a
      // writeback that meets a write still coming in can record a length ahead of the
      // bytes it wrote, which a power cut then leaves behind.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      bool ready = false;
      while (!ready && run.running() && std::chrono::steady_clock::now() < deadline) {
        const auto parts = files_ending(out, ".part");
        std::size_t started = 0;
        for (const auto& [path, size] : parts) {
          if (size < kPhotoBytes / 10) continue;
          ++started;
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
          ::close(fd);
        }
        ready = files_ending(out, ".jpg").size() >= 4 && started > 0;
        if (!ready) std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(ready) << "the run ended or stalled before the cut: "
                         << read_file_bytes(dir.path() / "run.log");
      const int root = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(root, 0);
      // Once a photo more has landed, its flush having committed whatever the file
      // system noted since the last writeback, the .part files' new lengths among it.
      const std::size_t landed = files_ending(out, ".jpg").size();
      while (run.running() && std::chrono::steady_clock::now() < deadline &&
             files_ending(out, ".jpg").size() == landed) {
        std::this_thread::sleep_for(1ms);
      }
      std::uint32_t flags = kGoingNoLogFlush;
      const int shut = ::ioctl(root, kExt4Shutdown, &flags);
      const int shut_errno = errno;
      ::close(root);
      run.signal(SIGKILL);
      run.wait();
      if (shut != 0)
        GTEST_SKIP() << "cannot shut an ext4 file system down: " << std::strerror(shut_errno);
      ASSERT_EQ(mounted.release(), "");
    }
    // As after a power cut: the file system is checked before it is mounted again.
    const int checked = run_tool({"e2fsck", "-fy", image.string()}, log, &said);
    ASSERT_LT(checked, 4) << said;  // 1 and 2: errors corrected

    MountedImage mounted(image, disk, log);
    ASSERT_EQ(mounted.why_not(), "");
    const test::CliRun again = test::run_in_process(
        {"download", sim::kLargeQq, album, "-o", out.string(), "--no-progress"},
        service.host_port());
    EXPECT_EQ(again.status, kExitOk) << again.out << again.err;
    const auto tree = test::photo_tree(out, false);
    EXPECT_EQ(tree.size(), static_cast<std::size_t>(kPhotos));
    for (const auto& [name, bytes] : tree) {
      EXPECT_TRUE(name.ends_with(".jpg")) << name;
      if (bytes == served) continue;
      // Where the first wrong byte is, and how many zero bytes follow it.
      std::size_t first = 0;
      while (first < bytes.size() && first < served.size() && bytes[first] == served[first])
        ++first;
      std::size_t zeros = 0;
      while (first + zeros < bytes.size() && bytes[first + zeros] == '\0') ++zeros;
      ADD_FAILURE() << name << ": " << bytes.size() << " bytes, the first wrong one at " << first
                    << ", followed by " << zeros << " zero bytes";
    }
    EXPECT_EQ(mounted.release(), "");
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace qqalbum::cli
