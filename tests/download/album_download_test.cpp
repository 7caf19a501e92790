#include "download/album_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/expected_texts.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"
#include "text/encoding.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using sim::AlbumService;
using sim::Fault;
using testing::RawListener;
using testing::read_file_bytes;
using testing::TempDir;

using testing::kCaption;
using testing::kDone;
using testing::kFailed;
using testing::kNoAlbumFolder;
using testing::kProgressStart;
using testing::kStopped;

// The public album of the sample account: five photos, the first and the fourth
// both named "湖边".
constexpr const char* kSceneryId = "V13Rf0a12bcD";
const std::vector<std::string> kSceneryNames = {"湖边", "山顶日出", "林间小路", "湖边", "晚霞"};
const std::vector<std::string> kSceneryIds = {"NDN0sggyMjM0ODU1Mjk", "NDN0sggyMjM0ODU1MzA",
                                              "NDN0sggyMjM0ODU1MzE", "NDN0sggyMjM0ODU1MzI",
                                              "NDN0sggyMjM0ODU1MzM"};

// Records what the engine tells the window; a dispatch can play a click on Stop.
class FakeUi : public DownloadUi {
 public:
  void set_status_text(const std::string& text) override { statuses.push_back(text); }
  void set_running(bool running) override { running_changes.push_back(running); }
  void show_message_box(const std::string& text, const std::string& caption) override {
    boxes.emplace_back(text, caption);
  }
  void dispatch_pending_events() override {
    ++dispatches;
    if (dispatches == raise_stop_at) stop = true;
    if (on_dispatch) on_dispatch();
  }
  void dispatch_pending_events_except_input() override {
    ++fetch_dispatches;
    if (on_fetch_dispatch) on_fetch_dispatch();
  }
  bool stop_requested() const override { return stop || closing_now; }
  bool window_closing() const override { return closing_now; }
  void set_stop_requested(bool requested) override { stop = requested; }

  // The progress texts among the status texts, in order.
  std::vector<std::string> progress_texts() const {
    std::vector<std::string> out;
    for (const std::string& text : statuses) {
      if (text.rfind(kProgressStart, 0) == 0) out.push_back(text);
    }
    return out;
  }

  std::vector<std::string> statuses;
  std::vector<bool> running_changes;
  std::vector<std::pair<std::string, std::string>> boxes;
  bool stop = false;
  int dispatches = 0;
  int raise_stop_at = 0;  // raise the stop flag inside this dispatch (1-based); 0: never
  std::function<void()> on_dispatch;
  int fetch_dispatches = 0;  // dispatches while a photo is fetched
  std::function<void()> on_fetch_dispatch;
  bool closing_now = false;  // the window is closing
};

std::vector<std::string> progress_for(int total, int count) {
  std::vector<std::string> out;
  for (int n = 1; n <= count; ++n) {
    out.push_back(testing::progress(total, n));
  }
  return out;
}

// File name -> bytes of the regular files directly in `folder`.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = read_file_bytes(entry);
  }
  return out;
}

// Every path below `root`, relative to it.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(entry.path(), root).generic_string());
  }
  return out;
}

// The file in `files` named `base` + R + ".jpg" with R in [100, 10000], "" when none.
std::string numbered_name(const std::map<std::string, std::string>& files,
                          const std::string& base) {
  const std::string suffix = ".jpg";
  for (const auto& [name, bytes] : files) {
    if (name.size() <= base.size() + suffix.size() || name.compare(0, base.size(), base) != 0 ||
        !name.ends_with(suffix)) {
      continue;
    }
    const std::string digits = name.substr(base.size(), name.size() - base.size() - suffix.size());
    if (digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const int r = std::stoi(digits);
    if (r >= 100 && r <= 10000) return name;
  }
  return {};
}

// The file in `files` named by digits alone + ".jpg" that is none of `expected`; ""
// when none.
std::string unexpected_number_name(const std::map<std::string, std::string>& files,
                                   const std::vector<std::string>& expected) {
  for (const auto& [name, bytes] : files) {
    const std::string digits = name.substr(0, name.size() - std::min<std::size_t>(name.size(), 4));
    if (name.ends_with(".jpg") && !digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::find(expected.begin(), expected.end(), name) == expected.end()) {
      return name;
    }
  }
  return {};
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

void touch(const fs::path& path) {
  std::ofstream(path, std::ios::binary).flush();
}

AlbumJob job_for(const std::string& qq, const std::string& album_id, const std::string& name,
                 int total, const std::string& save_folder, bool by_name = true) {
  AlbumJob job;
  job.qq_number = qq;
  job.album_id = album_id;
  job.album_name = name;
  job.photo_total = total;
  job.save_folder = save_folder;
  job.name_by_photo_name = by_name;
  return job;
}

TEST(NameFitsFileSystem, RejectsWhatSomeFolderCannotHold) {
  const std::string long_chinese = repeat("长", 85);  // 255 bytes of UTF-8
  const struct {
    std::string name;
    std::size_t reserve;
    bool fits;
  } cases[] = {
      {"风景", 0, true},
      {"photo 1", 0, true},
      // Windows drops a trailing dot or blank, and takes device names as devices.
      {"...", 0, false},
      {"a.", 0, false},
      {"a ", 0, false},
      {" a", 0, true},
      {"a.b", 0, true},
      {"CON", 0, false},
      {"con", 0, false},
      {"nul", 0, false},
      {"Prn.txt", 0, false},
      {"aux.txt", 0, false},
      {"AUX .tar.gz", 0, false},
      {"COM1.jpg", 0, false},
      {"com9", 0, false},
      {"LPT1", 0, false},
      {"lpt9.jpg", 0, false},
      {"COM0", 0, true},
      {"COM10", 0, true},
      {"LPT", 0, true},
      {"CONSOLE", 0, true},
      {"xcon", 0, true},
      {"NUL1.jpg", 0, true},
      {"照片CON", 0, true},
      {"", 0, false},
      {".", 0, false},
      {"..", 0, false},
      {"../x", 0, false},
      {"a/b", 0, false},
      {"a\\b", 0, false},
      {"a<b", 0, false},
      {"a>b", 0, false},
      {"a:b", 0, false},
      {"a\"b", 0, false},
      {"a|b", 0, false},
      {"a?b", 0, false},
      {"a*b", 0, false},
      {"a\x01z", 0, false},
      {"a\tb", 0, false},
      {"a\x7f", 0, false},
      {std::string(255, 'x'), 0, true},
      {std::string(256, 'x'), 0, false},
      {std::string(231, 'x'), 24, true},
      {std::string(232, 'x'), 24, false},
      {long_chinese, 0, true},
      {long_chinese + "x", 0, false},
      {"x", static_cast<std::size_t>(-1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_fits_file_system(c.name, c.reserve), c.fits)
        << "name \"" << c.name << "\" reserve " << c.reserve;
  }
}

class AlbumDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    // Two levels above the save folder belong to the test, so a write that climbs
    // out of the save folder stays where the tree snapshots can see it.
    save_path_ = temp_.path() / "a" / "b" / "save";
    fs::create_directories(save_path_);
    save_folder_ = save_path_.string() + static_cast<char>(fs::path::preferred_separator);
  }

  void run(const AlbumJob& job) { download_album(service_.hosts(), job, ui_); }

  std::string expected_photo(const std::string& qq, const std::string& key, int n) const {
    return service_.expected_body("/photo/" + qq + "/" + key + "/" + std::to_string(n) + ".jpg");
  }

  AlbumService service_;
  TempDir temp_;
  fs::path save_path_;
  std::string save_folder_;
  FakeUi ui_;
};

TEST_F(AlbumDownload, SavesEveryPhotoOfThePublicAlbumByNameAndById) {
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "by name" : "by ID");
    TempDir temp;
    const std::string save = temp.folder_text();
    FakeUi ui;
    ui.stop = true;  // left raised by an earlier stopped run
    // The total is only shown: 0 (a count that is no number) still fetches all.
    const int total = by_name ? 5 : 0;
    download_album(service_.hosts(), job_for("10001", kSceneryId, "风景", total, save, by_name),
                   ui);

    EXPECT_EQ(ui.progress_texts(), progress_for(total, 5));
    ASSERT_FALSE(ui.statuses.empty());
    EXPECT_EQ(ui.statuses.back(), kDone);
    EXPECT_EQ(ui.running_changes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_FALSE(ui.stop);
    EXPECT_EQ(ui.dispatches, 5);

    const auto files = files_in(temp.path() / "10001" / "风景");
    ASSERT_EQ(files.size(), 5u);
    const auto& bases = by_name ? kSceneryNames : kSceneryIds;
    for (int n = 1; n <= 5; ++n) {
      // The second "湖边" finds its name taken and gets a number.
      std::string name = bases[n - 1] + ".jpg";
      if (by_name && n == 4) name = numbered_name(files, "湖边");
      ASSERT_TRUE(files.count(name)) << "photo " << n << " as \"" << name << "\"";
      EXPECT_EQ(files.at(name), expected_photo("10001", kSceneryId, n)) << name;
      EXPECT_FALSE(files.at(name).empty());
    }
  }
}

// The list is gb2312 and its photo URLs hold Chinese characters, served only at their
// GBK paths: sent as UTF-8 they would fetch the 404 page and save it as the photo.
TEST_F(AlbumDownload, ChinesePhotoUrlsFetchTheRealPictures) {
  run(job_for(sim::kGbkUrlQq, "gbkurl", "照片", 2, save_folder_));
  EXPECT_EQ(ui_.statuses.back(), kDone);
  const auto files = files_in(save_path_ / sim::kGbkUrlQq / "照片");
  ASSERT_EQ(files.size(), 2u);
  const std::string key = utf8_to_ansi("照片");
  for (int n = 1; n <= 2; ++n) {
    const std::string name = n == 1 ? "照片一.jpg" : "照片二.jpg";
    ASSERT_EQ(files.count(name), 1u) << name;
    const std::string expected = expected_photo(sim::kGbkUrlQq, key, n);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(files.at(name), expected) << name;
  }
}

TEST_F(AlbumDownload, RefusesWithoutChangingAnything) {
  const struct {
    const char* label;
    AlbumPrivacy privacy;
    bool missing_folder;
    std::vector<std::string> statuses;
    std::vector<std::pair<std::string, std::string>> boxes;
  } cases[] = {
      {"password", AlbumPrivacy::password_protected, false, {testing::kPasswordAlbum}, {}},
      {"owner only", AlbumPrivacy::owner_only, false, {testing::kOwnerOnlyAlbum}, {}},
      {"no save folder",
       AlbumPrivacy::public_album,
       true,
       {},
       {{testing::kNoSaveFolder, kCaption}}},
      // The folder check comes before the privacy check.
      {"no save folder, password",
       AlbumPrivacy::password_protected,
       true,
       {},
       {{testing::kNoSaveFolder, kCaption}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service_.clear_requests();
    FakeUi ui;
    ui.stop = true;
    AlbumJob job = job_for("10001", kSceneryId, "风景", 5, save_folder_);
    job.privacy = c.privacy;
    if (c.missing_folder) job.save_folder = (temp_.path() / "gone").string() + "/";
    download_album(service_.hosts(), job, ui);

    EXPECT_EQ(ui.statuses, c.statuses);
    EXPECT_EQ(ui.boxes, c.boxes);
    EXPECT_TRUE(ui.running_changes.empty());
    EXPECT_TRUE(ui.stop);
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_TRUE(fs::is_empty(save_path_));
    EXPECT_FALSE(fs::exists(temp_.path() / "gone"));
  }
}

TEST_F(AlbumDownload, NoServerOrEmptyPhotoListFailsAndGoesIdle) {
  const struct {
    const char* label;
    const char* qq;
    const char* album_id;
    const char* fault_prefix;
  } cases[] = {
      {"route reply without tags", "10004", "x", nullptr},
      {"route server fails", "10001", kSceneryId, "/GetRoute"},
      {"unknown album: empty 404 body", "10001", "no-such-album", nullptr},
      {"photo list cut to nothing", "10001", kSceneryId, "/http_staload.cgi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service_.clear_faults();
    if (c.fault_prefix != nullptr) {
      Fault fault;
      fault.cut_after = 0;
      if (std::string(c.fault_prefix) == "/GetRoute") fault.status = 500;
      service_.set_fault(c.fault_prefix, fault);
    }
    FakeUi ui;
    download_album(service_.hosts(), job_for(c.qq, c.album_id, "风景", 5, save_folder_), ui);

    EXPECT_EQ(ui.statuses, std::vector<std::string>{kFailed});
    EXPECT_EQ(ui.running_changes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_TRUE(fs::is_empty(save_path_));
  }
}

TEST_F(AlbumDownload, PhotoListWithoutPhotosCompletesAtOnceWithFolders) {
  const struct {
    const char* label;
    std::string photo_list;
  } cases[] = {
      {"not XML", "<html><body><p>服务器繁忙<br></p></body></html>"},
      {"no pic children",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?><photos><total>0</total>"
       "<picture><name>x</name></picture></photos>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(listener.port());
    listener.set_replies({RawListener::reply("200 OK", "", "<s>" + host + "</s>"),
                          RawListener::reply("200 OK", "", utf8_to_ansi(c.photo_list))});
    FakeUi ui;
    download_album(ServiceHosts{host, host}, job_for("10001", "a1", "风景", 3, temp.folder_text()),
                   ui);

    EXPECT_EQ(ui.statuses, std::vector<std::string>{kDone});
    EXPECT_EQ(ui.running_changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(ui.dispatches, 0);
    EXPECT_TRUE(fs::is_directory(temp.path() / "10001" / "风景"));
    EXPECT_TRUE(fs::is_empty(temp.path() / "10001" / "风景"));
  }
}

TEST_F(AlbumDownload, SecondDownloadKeepsEveryFileOfTheFirst) {
  const AlbumJob job = job_for("10001", kSceneryId, "风景", 5, save_folder_);
  run(job);
  const fs::path folder = save_path_ / "10001" / "风景";
  const auto first = files_in(folder);
  ASSERT_EQ(first.size(), 5u);

  FakeUi second_ui;
  download_album(service_.hosts(), job, second_ui);
  EXPECT_EQ(second_ui.statuses.back(), kDone);

  const auto after = files_in(folder);
  EXPECT_EQ(after.size(), 10u);
  for (const auto& [name, bytes] : first) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name), bytes) << name;
  }
  // Every photo of the second run found its name taken and got a number.
  std::set<std::string> bytes_seen;
  for (const auto& [name, bytes] : after) {
    if (first.count(name)) continue;
    const bool numbered =
        std::any_of(kSceneryNames.begin(), kSceneryNames.end(), [&](const std::string& base) {
          return numbered_name({{name, bytes}}, base) == name;
        });
    EXPECT_TRUE(numbered) << name;
    bytes_seen.insert(bytes);
  }
  EXPECT_EQ(bytes_seen.size(), 5u);
}

TEST_F(AlbumDownload, TakenNumberedNamesAreDrawnAgainAndNeverOverwritten) {
  const fs::path folder = save_path_ / "10001" / "风景";
  fs::create_directories(folder);
  // Lower half of the numbers taken: a free name is in the upper half.
  touch(folder / "湖边.jpg");
  for (int r = 100; r <= 5000; ++r) touch(folder / ("湖边" + std::to_string(r) + ".jpg"));
  run(job_for("10001", kSceneryId, "风景", 5, save_folder_));

  auto files = files_in(folder);
  for (const auto& [name, bytes] : files) {
    if (name.rfind("湖边", 0) != 0) continue;
    const std::string digits = name.substr(std::string("湖边").size(), name.size() - 10);
    const int r = digits.empty() ? 0 : std::stoi(digits);
    if (r <= 5000) {
      EXPECT_TRUE(bytes.empty()) << name << " was overwritten";
    } else {
      EXPECT_LE(r, 10000);
      EXPECT_FALSE(bytes.empty());
    }
  }
  EXPECT_EQ(files.size(), 4902u + 2u + 3u);

  // Every number taken: both "湖边" photos are given up, the others are saved.
  for (int r = 5001; r <= 10000; ++r) touch(folder / ("湖边" + std::to_string(r) + ".jpg"));
  fs::remove(folder / "山顶日出.jpg");
  FakeUi ui;
  download_album(service_.hosts(), job_for("10001", kSceneryId, "风景", 5, save_folder_), ui);
  EXPECT_EQ(ui.progress_texts(), progress_for(5, 5));
  EXPECT_EQ(ui.statuses.back(), kDone);
  files = files_in(folder);
  EXPECT_EQ(files.size(), 1u + 9901u + 3u + 2u);  // the new 山顶日出 plus numbered 林间小路, 晚霞
  EXPECT_EQ(files.at("山顶日出.jpg"), expected_photo("10001", kSceneryId, 2));
  for (const auto& [name, bytes] : files) {
    if (name.rfind("湖边", 0) == 0) {
      EXPECT_TRUE(bytes.empty()) << name << " was overwritten";
    }
  }
}

// A folder where one numbered name is free, at one end of the range: some photo of a
// long list of equal names draws it (each photo draws up to a thousand numbers).
TEST_F(AlbumDownload, DrawnNumbersReachBothEndsOfTheRange) {
  for (const int free_number : {100, 10000}) {
    SCOPED_TRACE(free_number);
    TempDir temp;
    const fs::path folder = temp.path() / "10001" / "a1";
    fs::create_directories(folder);
    touch(folder / "x.jpg");
    for (int r = 100; r <= 10000; ++r) {
      if (r != free_number) touch(folder / ("x" + std::to_string(r) + ".jpg"));
    }
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(listener.port());
    const std::string pic = "<pic><name>x</name><d/><d/><url>http://" + host +
                            "/p.jpg</url><d/><d/><d/><d/><d/><id>1</id></pic>";
    listener.set_replies(
        {RawListener::reply("200 OK", "", "<s>" + host + "</s>"),
         RawListener::reply("200 OK", "", "<photos>" + repeat(pic, 200) + "</photos>"),
         RawListener::reply("200 OK", "", "picture")});
    FakeUi ui;
    download_album(ServiceHosts{host, host}, job_for("10001", "a1", "a1", 200, temp.folder_text()),
                   ui);
    EXPECT_EQ(ui.statuses.back(), kDone);
    const auto files = files_in(folder);
    EXPECT_EQ(files.size(), 9902u);
    const std::string name = "x" + std::to_string(free_number) + ".jpg";
    ASSERT_EQ(files.count(name), 1u);
    EXPECT_EQ(files.at(name), "picture");
  }
}

// Album folders for names the service sends: a name a folder cannot hold falls back
// to the album ID; nothing is written outside the save folder's account folder.
TEST_F(AlbumDownload, AlbumFolderNamesNeverLeaveTheAccountFolder) {
  const struct {
    const char* album_id;
    std::string name;
    std::string folder;  // relative to the account folder; "" is the account folder itself
  } cases[] = {
      {"h02", "../evil", "h02"}, {"h03", "/etc/x", "h03"}, {"h04", "a\\b", "h04"},
      {"h05", "..", "h05"},      {"h06", ".", "h06"},      {"h08", repeat("长", 150), "h08"},
      {"h07", "", ""},           {"h12", "   ", ""},       {"h09", "  同名相册 ", "同名相册"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.album_id);
    TempDir temp;
    const fs::path save = temp.path() / "a" / "b" / "save";
    fs::create_directories(save);
    const auto before = tree_of(temp.path());
    FakeUi ui;
    download_album(service_.hosts(), job_for("10003", c.album_id, c.name, 2, save.string() + "/"),
                   ui);
    EXPECT_EQ(ui.statuses.back(), kDone);
    EXPECT_TRUE(ui.boxes.empty());

    const fs::path album = c.folder.empty() ? save / "10003" : save / "10003" / c.folder;
    const auto files = files_in(album);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.count("正常一.jpg"), 1u);
    EXPECT_EQ(files.count("正常二.jpg"), 1u);
    const std::string album_prefix = fs::relative(album, temp.path()).generic_string();
    for (const std::string& entry : tree_of(temp.path())) {
      if (before.count(entry)) continue;
      EXPECT_TRUE(entry == "a/b/save/10003" || entry.rfind(album_prefix, 0) == 0) << entry;
    }
  }
}

// Also a plain file that already holds the album's name: photos could not go into
// it, so the album ID folder is used rather than a run that saves nothing.
TEST_F(AlbumDownload, AlbumNameAFolderCannotHoldUsesTheAlbumId) {
  const struct {
    std::string name;
    bool file_in_the_way;
  } cases[] = {{"风景:春", false}, {"风景?", false}, {"风景*", false}, {"风景", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    if (c.file_in_the_way) {
      fs::create_directory(temp.path() / "10001");
      touch(temp.path() / "10001" / c.name);
    }
    FakeUi ui;
    download_album(service_.hosts(), job_for("10001", kSceneryId, c.name, 5, temp.folder_text()),
                   ui);
    EXPECT_EQ(ui.statuses.back(), kDone);
    EXPECT_EQ(files_in(temp.path() / "10001" / kSceneryId).size(), 5u);
    for (const std::string& entry : tree_of(temp.path() / "10001")) {
      EXPECT_TRUE(entry.rfind(kSceneryId, 0) == 0 || (c.file_in_the_way && entry == c.name))
          << entry;
    }
  }
}

// Album "h01" of the hostile account: photo names that climb out, hold separators or
// forbidden characters, are too long, repeat, are empty, and photos that lack their
// URL or their ID. Expected file per photo (1-based), "" for a photo that is skipped.
// A name no file can hold gives way to the photo ID, an ID no file can hold to a number
// made from it ("#").
TEST_F(AlbumDownload, PhotoNamesFromTheServiceStayInTheAlbumFolder) {
  const std::vector<std::string> by_name = {
      "h01p01.jpg", "h01p02.jpg", "h01p03.jpg", "h01p04.jpg",
      "h01p05.jpg",  // empty name: the photo ID
      "h01p06.jpg", "h01p07.jpg", "h01p08.jpg", "同名.jpg",
      "同名R",   // the second "同名" gets a number
      "11.jpg",  // neither name nor ID: the ordinal
      "",        // no URL
      "缺ID.jpg",   "h01p14.jpg",
      "#",  // empty name, ID "../h01p15"
  };
  const std::vector<std::string> by_id = {
      "h01p01.jpg", "h01p02.jpg", "h01p03.jpg", "h01p04.jpg", "h01p05.jpg", "h01p06.jpg",
      "h01p07.jpg", "h01p08.jpg", "h01p09.jpg", "h01p10.jpg", "11.jpg",     "",  // no URL
      "13.jpg",           // no ID: the ordinal
      "h01p14.jpg", "#",  // ID "../h01p15"
  };
  for (const bool name_rule : {true, false}) {
    SCOPED_TRACE(name_rule ? "by name" : "by ID");
    TempDir temp;
    const fs::path save = temp.path() / "a" / "b" / "save";
    fs::create_directories(save);
    const auto before = tree_of(temp.path());
    FakeUi ui;
    download_album(service_.hosts(),
                   job_for("10003", "h01", "a:b?", 15, save.string() + "/", name_rule), ui);

    EXPECT_EQ(ui.progress_texts(), progress_for(15, 15));
    EXPECT_EQ(ui.statuses.back(), kDone);
    EXPECT_EQ(ui.running_changes, (std::vector<bool>{true, false}));

    const fs::path album = save / "10003" / "h01";
    const auto files = files_in(album);
    const auto& expected = name_rule ? by_name : by_id;
    std::size_t saved = 0;
    for (std::size_t n = 1; n <= expected.size(); ++n) {
      std::string name = expected[n - 1];
      if (name.empty()) continue;
      ++saved;
      if (name == "同名R") name = numbered_name(files, "同名");
      if (name == "#") name = unexpected_number_name(files, expected);
      ASSERT_TRUE(files.count(name)) << "photo " << n << " as \"" << name << "\"";
      EXPECT_EQ(files.at(name), expected_photo("10003", "h01", static_cast<int>(n))) << name;
    }
    EXPECT_EQ(files.size(), saved);

    for (const std::string& entry : tree_of(temp.path())) {
      if (before.count(entry)) continue;
      EXPECT_TRUE(entry == "a/b/save/10003" || entry == "a/b/save/10003/h01" ||
                  entry.rfind("a/b/save/10003/h01/", 0) == 0)
          << entry;
    }
  }
}

// Device names and a trailing dot fall back like other names a platform cannot hold
// (a photo to its ID); a 240-byte name is saved, and so is its numbered twin.
TEST_F(AlbumDownload, DeviceNamesFallBackAndLongNamesAreSaved) {
  const std::string long_name = repeat("长", 80);
  const struct {
    const char* album_id;
    const char* album_name;
    bool by_name;
    std::vector<std::string> files;  // "" for a photo that is skipped
  } cases[] = {
      {"r01",
       "CON",
       true,
       {"r01p1.jpg", "r01p2.jpg", "r01p3.jpg", "正常.jpg", long_name + ".jpg", long_name + "R"}},
      {"r01",
       "CON",
       false,
       {"r01p1.jpg", "r01p2.jpg", "r01p3.jpg", "r01p4.jpg", "r01p5.jpg", "r01p6.jpg"}},
      {"r02", "风景.", true, {"正常一.jpg", "正常二.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.album_id) + (c.by_name ? " by name" : " by ID"));
    TempDir temp;
    FakeUi ui;
    const int total = static_cast<int>(c.files.size());
    download_album(
        service_.hosts(),
        job_for(sim::kReservedQq, c.album_id, c.album_name, total, temp.folder_text(), c.by_name),
        ui);
    EXPECT_EQ(ui.progress_texts(), progress_for(total, total));
    EXPECT_EQ(ui.statuses.back(), kDone);

    std::set<std::string> in_account;
    for (const auto& entry : fs::directory_iterator(temp.path() / sim::kReservedQq)) {
      in_account.insert(entry.path().filename().string());
    }
    EXPECT_EQ(in_account, std::set<std::string>{c.album_id});
    const auto files = files_in(temp.path() / sim::kReservedQq / c.album_id);
    std::size_t saved = 0;
    for (int n = 1; n <= total; ++n) {
      std::string name = c.files[n - 1];
      if (name.empty()) continue;
      ++saved;
      if (name == long_name + "R") name = numbered_name(files, long_name);
      ASSERT_EQ(files.count(name), 1u) << "photo " << n << " as \"" << name << "\"";
      EXPECT_EQ(files.at(name), expected_photo(sim::kReservedQq, c.album_id, n));
    }
    EXPECT_EQ(files.size(), saved);
  }
}

TEST_F(AlbumDownload, NoUsableAlbumFolderShowsTheMessageBox) {
  // Album "x/y" with ID "../h11": neither can be a folder name.
  {
    FakeUi ui;
    download_album(service_.hosts(), job_for("10003", "../h11", "x/y", 2, save_folder_), ui);
    EXPECT_EQ(ui.boxes,
              (std::vector<std::pair<std::string, std::string>>{{kNoAlbumFolder, kCaption}}));
    EXPECT_TRUE(ui.statuses.empty());
    EXPECT_EQ(ui.running_changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(ui.dispatches, 0);
    EXPECT_EQ(tree_of(temp_.path()),
              (std::set<std::string>{"a", "a/b", "a/b/save", "a/b/save/10003"}));
  }
  // A QQ number that cannot be a folder name gets no account folder at all.
  {
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(listener.port());
    const std::string pic = "<pic><name>p</name><d/><d/><url>http://" + host +
                            "/p.jpg</url><d/><d/><d/><d/><d/><id>1</id></pic>";
    for (const std::string qq : {"../10001", "1:2", "."}) {
      SCOPED_TRACE(qq);
      listener.set_replies({RawListener::reply("200 OK", "", "<s>" + host + "</s>"),
                            RawListener::reply("200 OK", "", "<photos>" + pic + "</photos>"),
                            RawListener::reply("200 OK", "", "picture")});
      FakeUi ui;
      download_album(ServiceHosts{host, host}, job_for(qq, "a1", "风景", 1, save_folder_), ui);
      EXPECT_EQ(ui.boxes,
                (std::vector<std::pair<std::string, std::string>>{{kNoAlbumFolder, kCaption}}));
      EXPECT_EQ(ui.running_changes, (std::vector<bool>{true, false}));
      EXPECT_EQ(tree_of(temp_.path()),
                (std::set<std::string>{"a", "a/b", "a/b/save", "a/b/save/10003"}));
    }
  }
}

// A click on Stop made while photo c is fetched reaches the engine in the dispatch
// before photo c + 1; photo c + 1 is still fetched and the run stops before c + 2.
TEST_F(AlbumDownload, StopTakesEffectAtTheCheckAfterTheDispatch) {
  const struct {
    int raise_at;  // dispatch in which the flag goes up
    int saved;
    bool stopped;
  } cases[] = {
      {1, 1, true},   // clicked before the first photo started
      {2, 2, true},   // clicked during photo 1
      {4, 4, true},   // clicked during photo 3
      {5, 5, false},  // clicked during the next-to-last photo: no check is left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("raised in dispatch " + std::to_string(c.raise_at));
    TempDir temp;
    FakeUi ui;
    ui.raise_stop_at = c.raise_at;
    download_album(service_.hosts(), job_for("10001", kSceneryId, "风景", 5, temp.folder_text()),
                   ui);

    EXPECT_EQ(ui.progress_texts(), progress_for(5, c.saved));
    EXPECT_EQ(ui.statuses.back(), c.stopped ? kStopped : kDone);
    EXPECT_EQ(ui.running_changes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(ui.stop);  // keeps its value until the next run starts
    EXPECT_EQ(files_in(temp.path() / "10001" / "风景").size(), static_cast<std::size_t>(c.saved));
  }
}

// A Stop click taken at the dispatch before photo 2 lets photo 2 finish, also when it
// is slow enough for the window's events to run during its fetch.
TEST_F(AlbumDownload, StopClickedBeforeASlowPhotoLetsItFinish) {
  const std::string prefix = std::string("/photo/10001/") + kSceneryId + "/";
  Fault stall;
  stall.stall_ms = 500;
  service_.set_fault(prefix + "2.jpg", stall);
  FakeUi ui;
  ui.raise_stop_at = 2;
  download_album(service_.hosts(), job_for("10001", kSceneryId, "风景", 5, save_folder_), ui);

  EXPECT_GT(ui.fetch_dispatches, 0);
  EXPECT_EQ(ui.progress_texts(), progress_for(5, 2));
  EXPECT_EQ(ui.statuses.back(), kStopped);
  const auto files = files_in(save_path_ / "10001" / "风景");
  EXPECT_EQ(files.size(), 2u);
  ASSERT_EQ(files.count("山顶日出.jpg"), 1u);
  EXPECT_EQ(files.at("山顶日出.jpg"), expected_photo("10001", kSceneryId, 2));
}

// The window is closed while photo 2 trickles in (a Stop click taken before a photo
// lets it finish, see above; a close does not wait for it).
TEST_F(AlbumDownload, CloseDuringAPhotoAbortsItAndStartsNoOther) {
  const std::string prefix = std::string("/photo/10001/") + kSceneryId + "/";
  Fault stall;
  stall.stall_ms = 60000;
  service_.set_fault(prefix + "2.jpg", stall);
  for (const bool stop_clicked_before : {false, true}) {
    SCOPED_TRACE(stop_clicked_before ? "after a Stop click" : "while running");
    TempDir temp;
    service_.clear_requests();
    FakeUi ui;
    if (stop_clicked_before) ui.raise_stop_at = 2;
    ui.on_fetch_dispatch = [&] {
      // The close arrives once photo 2 has been asked for.
      for (const auto& request : service_.requests()) {
        if (request.target == prefix + "2.jpg") ui.closing_now = true;
      }
    };
    download_album(service_.hosts(), job_for("10001", kSceneryId, "风景", 5, temp.folder_text()),
                   ui);

    EXPECT_EQ(ui.progress_texts(), progress_for(5, 2));
    EXPECT_EQ(ui.statuses.back(), kStopped);
    EXPECT_EQ(ui.running_changes, (std::vector<bool>{true, false}));
    const fs::path album = temp.path() / "10001" / "风景";
    EXPECT_EQ(tree_of(album), std::set<std::string>{"湖边.jpg"});
    for (const auto& request : service_.requests()) {
      EXPECT_NE(request.target, prefix + "3.jpg");
    }
  }
}

// Someone writes the photo's file while the photo is fetched: that file stays as it
// is, and the photo goes under a drawn number.
TEST_F(AlbumDownload, AFileWrittenDuringTheFetchSurvives) {
  const fs::path folder = save_path_ / "10001" / "风景";
  Fault stall;
  stall.stall_ms = 400;
  service_.set_fault(std::string("/photo/10001/") + kSceneryId + "/1.jpg", stall);
  ui_.on_fetch_dispatch = [&] {
    if (!fs::exists(folder / "湖边.jpg")) testing::write_file_bytes(folder / "湖边.jpg", "by hand");
  };
  run(job_for("10001", kSceneryId, "风景", 5, save_folder_));

  EXPECT_EQ(ui_.statuses.back(), kDone);
  auto files = files_in(folder);
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(files.at("湖边.jpg"), "by hand");
  files.erase("湖边.jpg");
  // Photos 1 and 4, both named 湖边, each under a number.
  std::multiset<std::string> lakeside;
  for (const auto& [name, bytes] : files) {
    if (name.rfind("湖边", 0) == 0) lakeside.insert(bytes);
  }
  EXPECT_EQ(lakeside, (std::multiset<std::string>{expected_photo("10001", kSceneryId, 1),
                                                  expected_photo("10001", kSceneryId, 4)}));
}

TEST_F(AlbumDownload, CutPhotoLeavesNoFileAndErrorPageCountsAsSaved) {
  const std::string prefix = std::string("/photo/10001/") + kSceneryId + "/";
  Fault cut;
  cut.cut_after = 100;
  service_.set_fault(prefix + "2.jpg", cut);
  Fault not_found;
  not_found.status = 404;
  service_.set_fault(prefix + "3.jpg", not_found);
  run(job_for("10001", kSceneryId, "风景", 5, save_folder_));

  EXPECT_EQ(ui_.progress_texts(), progress_for(5, 5));
  EXPECT_EQ(ui_.statuses.back(), kDone);
  const auto files = files_in(save_path_ / "10001" / "风景");
  EXPECT_EQ(files.count("山顶日出.jpg"), 0u);
  ASSERT_EQ(files.count("林间小路.jpg"), 1u);
  EXPECT_EQ(files.at("林间小路.jpg"), expected_photo("10001", kSceneryId, 3));
  EXPECT_EQ(files.size(), 4u);  // no temporary file left either
  EXPECT_EQ(tree_of(save_path_ / "10001" / "风景").size(), 4u);
}

}  // namespace
}  // namespace qqalbum
