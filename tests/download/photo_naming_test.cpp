// Photo names a file cannot hold, through both front ends' paths: the window's album
// engine and the account download name such a photo alike, by its ID, else by a number
// made from its key, and never fail it for its name.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/album_list.h"
#include "download/account_download.h"
#include "download/album_download.h"
#include "tests/support/quiet_ui.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using testing::RawListener;
using testing::read_file_bytes;
using testing::TempDir;

constexpr const char* kQq = "10001";
constexpr const char* kAlbumId = "n1";
constexpr const char* kAlbumName = "名字";

// Children are read by position, whatever their names: 1 name, 4 URL, 10 ID.
std::string pic(const std::string& name, const std::string& url, const std::string& id) {
  return "<pic><n>" + name + "</n><d/><w/><u>" + url + "</u><h/><t/><s/><o/><k/><i>" + id +
         "</i></pic>";
}

// File name -> bytes of the files directly in `folder`, the hidden ones of the account
// download (its archive and lock) left out.
std::map<std::string, std::string> photo_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.front() != '.') out[name] = read_file_bytes(entry);
  }
  return out;
}

bool is_number_name(const std::string& name) {
  const std::string digits = name.substr(0, name.size() - 4);
  return name.ends_with(".jpg") && !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class NoObserver final : public AccountObserver {
 public:
  void album_skipped(const std::string&, const std::string&, const std::string&) override {}
  void album_failed(const std::string&, const std::string&, const std::string&, FailureKind,
                    long) override {}
  int album_started(const std::string&, const std::string&, const std::string&, int) override {
    return 0;
  }
  void photo(int, const PhotoEnd&) override {}
  void album_warning(int, const std::string&) override {}
  void received(int, std::int64_t) override {}
  void album_finished(int) override {}
  void tick() override {}
};

// The window's album engine over a route reply and `list` from a canned listener;
// the album folder's photo files.
std::map<std::string, std::string> window_files(const std::string& list, bool by_name) {
  TempDir save;
  RawListener listener;
  const std::string host = "127.0.0.1:" + std::to_string(listener.port());
  listener.set_replies({RawListener::reply("200 OK", "", "<s>" + host + "</s>"),
                        RawListener::reply("200 OK", "", list)});
  AlbumJob job;
  job.qq_number = kQq;
  job.album_id = kAlbumId;
  job.album_name = kAlbumName;
  job.save_folder = save.folder_text();
  job.name_by_photo_name = by_name;
  testing::QuietUi ui;
  download_album(ServiceHosts{host, host}, job, ui);
  return photo_files(save.path() / kQq / kAlbumName);
}

// The account download of one public album whose photo list is `list`; the album
// folder's photo files and the photos that failed.
std::map<std::string, std::string> account_files(const std::string& list, bool by_name,
                                                 int& failed) {
  TempDir save;
  AccountCatalogue catalogue;
  catalogue.albums = []() -> std::optional<std::vector<AlbumRow>> {
    AlbumRow row;
    row.name = kAlbumName;
    row.album_id = kAlbumId;
    return std::vector<AlbumRow>{row};
  };
  catalogue.photos = [list](const std::string&) { return photos_from_reply(list); };
  AccountSettings settings;
  settings.qq = kQq;
  settings.all = true;
  settings.output_dir = save.path().string();
  settings.name_by = by_name ? NameBy::photo_name : NameBy::photo_id;
  NoObserver observer;
  failed = run_account_download(settings, catalogue, observer).photos.failed;
  // Named by ID, the account download names the album folder by its ID too.
  return photo_files(save.path() / kQq / (by_name ? kAlbumName : kAlbumId));
}

TEST(PhotoNaming, ANameNoFileCanHoldFallsBackToTheIdThenToANumberInBothFrontEnds) {
  sim::AlbumService service;
  ASSERT_TRUE(service.start());
  const std::string long_name(300, 'x');
  const struct {
    const char* what;
    std::string name;
    std::string id;
    std::string by_name;  // the file's name; "#" for a number made from the photo's key
    std::string by_id;
  } cases[] = {
      // A utf-8 list: the face stays in the name although GBK cannot hold it.
      {"emoji", "p😀", "e1", "p😀.jpg", "e1.jpg"},
      {"only a question mark", "?", "q1", "q1.jpg", "q1.jpg"},
      {"too long", long_name, "l1", "l1.jpg", "l1.jpg"},
      {"an emoji beside a forbidden character", "p😀:", "f1", "f1.jpg", "f1.jpg"},
      {"neither name nor ID", "a/b", "../x", "#", "#"},
      {"a fine name, an ID no file can hold", "好", "CON", "好.jpg", "#"},
  };
  // Photo n of the sample album for each case (it holds five: the sixth is the first
  // again, under another name).
  const auto photo_path = [](std::size_t i) {
    return "/photo/10001/V13Rf0a12bcD/" + std::to_string(i % 5 + 1) + ".jpg";
  };
  std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><photos>";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    list += pic(cases[i].name, "http://" + service.host_port() + photo_path(i), cases[i].id);
  }
  list += "</photos>";

  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "by name" : "by ID");
    const auto window = window_files(list, by_name);
    int failed = -1;
    const auto account = account_files(list, by_name, failed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(window.size(), std::size(cases));
    // The same names in both, numbers included: both make them from the photo's key.
    EXPECT_EQ(window, account);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.what);
      const std::string bytes = service.expected_body(photo_path(i));
      std::string file = by_name ? c.by_name : c.by_id;
      if (file == "#") {
        // Which number is whose shows in its bytes.
        file.clear();
        for (const auto& [name, saved] : window) {
          if (is_number_name(name) && saved == bytes) file = name;
        }
      }
      ASSERT_EQ(window.count(file), 1u) << file;
      EXPECT_EQ(window.at(file), bytes) << file;
    }
  }
}

}  // namespace
}  // namespace qqalbum
