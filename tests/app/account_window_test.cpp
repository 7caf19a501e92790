// The account download as the window runs it from the list's popup menu, against the
// local album service, offscreen: every public album saved with the bytes served, a
// second run that fetches nothing, Stop and closing in the middle of a photo, the
// controls while it runs, the failures listed at the end.

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/main_window.h"
#include "catalogue/album_list.h"
#include "catalogue/photo_list.h"
#include "download/photo_transfer.h"
#include "tests/app/album_list_access.h"
#include "tests/app/fake_desktop_services.h"
#include "tests/app/window_under_test.h"
#include "tests/support/expected_texts.h"
#include "tests/support/read_only_dir.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

using namespace qqalbum;
namespace fs = std::filesystem;

namespace {

// The sample account's public albums and photos, and its protected albums.
constexpr int kPublicPhotos = 7;
constexpr int kProtectedAlbums = 3;
const char* const kPublicFolders[] = {"风景", "家人"};
const char* const kProtectedFolders[] = {"私密日记", "仅自己可见", "两把锁"};
// Photo 1 of 风景, the photo slowed down for Stop and close.
constexpr const char* kSlowPhoto = "/photo/10001/V13Rf0a12bcD/1.jpg";

QString utf8(const std::string& text) {
  return QString::fromStdString(text);
}

bool is_photo_file(const fs::path& path) {
  const std::string name = path.filename().string();
  return path.extension() == ".jpg" && !name.empty() && name[0] != '.';
}

// Bytes of every photo file below `folder` (hidden .part and bookkeeping files aside).
std::multiset<std::string> photo_bodies(const fs::path& folder) {
  std::multiset<std::string> bodies;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && is_photo_file(it->path())) {
      bodies.insert(testing::read_file_bytes(it->path()));
    }
  }
  return bodies;
}

// The .part files below `folder`.
std::vector<fs::path> part_files(const fs::path& folder) {
  std::vector<fs::path> parts;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".part") {
      parts.push_back(it->path());
    }
  }
  return parts;
}

std::int64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// Runs `step` on every tick of a fast timer while the window dispatches events.
class Ticker {
 public:
  explicit Ticker(std::function<void()> step) : step_(std::move(step)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { step_(); });
    timer_.start(5);
  }

 private:
  QTimer timer_;
  std::function<void()> step_;
};

// The header value of `name` in a recorded request; "" when absent.
std::string header(const sim::RecordedRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (QString::fromStdString(key).compare(QString::fromStdString(name), Qt::CaseInsensitive) ==
        0) {
      return value;
    }
  }
  return {};
}

}  // namespace

class AccountWindowTest : public QObject {
  Q_OBJECT

 private:
  sim::AlbumService service_;
  std::unique_ptr<testing::WindowUnderTest> under_test_;
  MainWindow* window_ = nullptr;
  testing::FakeDesktopServices* desktop_ = nullptr;
  std::unique_ptr<testing::TempDir> folder_;
  std::multiset<std::string> sample_bodies_;  // every public photo of the sample account
  QSize window_size_;                         // before the run

  QString status() const { return window_->status_pane()->text(); }
  fs::path account_folder() const { return folder_->path() / "10001"; }

  // The account `qq` loaded and the save folder set.
  void load(const char* qq) {
    window_->编辑框2->setText(QString::fromUtf8(qq));
    window_->on_ok_clicked();
    QVERIFY(testing::row_count(*window_) > 0);
    window_->编辑框_保存路径->setText(QString::fromStdString(folder_->folder_text()));
  }

  // The controls while an account download runs; "" when they are as they should be.
  QString running_state_fault() const {
    if (window_->按钮2->isEnabled()) return "按钮2 enabled";
    if (window_->按钮_确定->isEnabled()) return "按钮_确定 enabled";
    if (!window_->按钮1->isEnabled()) return "按钮1 disabled";
    if (window_->download_action()->isEnabled()) return "下载相册 enabled";
    if (window_->download_all_action()->isEnabled()) return "下载全部相册 enabled";
    if (!window_->account_progress_bar()->isVisible()) return "progress bar hidden";
    if (window_->size() != window_size_) return "the window changed its size";
    return {};
  }

  // The controls once nothing runs.
  void verify_idle() {
    QVERIFY(!window_->account_download_running());
    QVERIFY(window_->按钮2->isEnabled());
    QVERIFY(window_->按钮_确定->isEnabled());
    QVERIFY(!window_->按钮1->isEnabled());
    QVERIFY(window_->download_action()->isEnabled());
    QVERIFY(window_->download_all_action()->isEnabled());
    QVERIFY(!window_->account_progress_bar()->isVisible());
    QCOMPARE(window_->size(), window_size_);
  }

  // Chooses "下载全部相册"; it returns at once with the run going.
  void start_run() {
    QVERIFY(window_->download_all_action()->isEnabled());
    window_size_ = window_->size();
    window_->download_all_action()->trigger();
    QVERIFY(window_->account_download_running());
  }

  void wait_for_the_end() { QTRY_VERIFY_WITH_TIMEOUT(!window_->account_download_running(), 30000); }

  std::vector<sim::RecordedRequest> requests_for(const std::string& target) const {
    std::vector<sim::RecordedRequest> found;
    for (const auto& request : service_.requests()) {
      if (request.target == target) found.push_back(request);
    }
    return found;
  }

  int photo_requests() const {
    int count = 0;
    for (const auto& request : service_.requests()) {
      if (request.target.rfind("/photo/", 0) == 0) ++count;
    }
    return count;
  }

  // Waits until the slowed photo has been trickling in for a while (the transfer keeps
  // its bytes in a buffer until it ends, so the .part file cannot show them yet) and
  // every other photo of the account is saved.
  void wait_for_the_slow_photo() {
    QTRY_VERIFY_WITH_TIMEOUT(!requests_for(kSlowPhoto).empty(), 10000);
    QTest::qWait(300);
    QTRY_COMPARE_WITH_TIMEOUT(photo_bodies(account_folder()).size(), sample_bodies_.size() - 1,
                              10000);
  }

 private slots:
  void initTestCase() {
    QVERIFY(service_.start());
    const auto rows = fetch_album_rows(service_.hosts(), sim::kSampleQq);
    QVERIFY(rows.has_value());
    for (const AlbumRow& row : *rows) {
      if (row.privacy != AlbumPrivacy::public_album) continue;
      for (const PhotoEntry& photo :
           fetch_photo_list(service_.hosts(), sim::kSampleQq, row.album_id).photos) {
        sample_bodies_.insert(service_.expected_body(photo.url));
      }
    }
    QCOMPARE(static_cast<int>(sample_bodies_.size()), kPublicPhotos);
    QVERIFY(sample_bodies_.count("") == 0);
  }

  void init() {
    service_.clear_faults();
    service_.clear_requests();
    under_test_ = std::make_unique<testing::WindowUnderTest>(service_.hosts());
    window_ = &under_test_->window();
    desktop_ = &under_test_->desktop();
    folder_ = std::make_unique<testing::TempDir>();
  }

  void cleanup() {
    under_test_.reset();
    folder_.reset();
  }

  // The item comes after the two described ones and is there only for a list with rows.
  void menu_item_follows_the_described_ones_and_needs_rows() {
    const QList<QAction*> actions = window_->album_menu()->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions[0], window_->download_action());
    QCOMPARE(actions[2], window_->download_all_action());
    QCOMPARE(actions[2]->text(), utf8(testing::kDownloadAllMenuItem));

    const struct {
      const char* qq;
      bool enabled;
    } steps[] = {
        {sim::kSampleQq, true},     {sim::kNoRouteQq, true},  // a failed load keeps the rows
        {sim::kEmptyListQq, false},                           // no albums
        {sim::kNoRouteQq, false},   {sim::kUtf8Qq, true},
    };
    QVERIFY(!window_->download_all_action()->isEnabled());
    for (const auto& step : steps) {
      window_->编辑框2->setText(QString::fromUtf8(step.qq));
      window_->on_ok_clicked();
      QVERIFY2(window_->download_all_action()->isEnabled() == step.enabled, step.qq);
      QVERIFY(window_->download_action()->isEnabled());
    }

    // Chosen on an empty list (the item can only be reached by code then): nothing.
    window_->编辑框2->setText(QString::fromUtf8(sim::kEmptyListQq));
    window_->on_ok_clicked();
    service_.clear_requests();
    window_->on_download_all_menu();
    QVERIFY(!window_->account_download_running());
    QVERIFY(service_.requests().empty());
  }

  void a_missing_save_folder_gets_the_message_box() {
    load(sim::kSampleQq);
    window_->编辑框_保存路径->setText(
        QString::fromStdString((folder_->path() / "gone").string() + "/"));
    service_.clear_requests();
    window_->download_all_action()->trigger();
    QVERIFY(!window_->account_download_running());
    QCOMPARE(desktop_->message_boxes.size(), 1);
    QCOMPARE(desktop_->message_boxes[0].first, utf8(testing::kNoSaveFolder));
    QCOMPARE(desktop_->message_boxes[0].second, utf8(testing::kCaption));
    QVERIFY(service_.requests().empty());
  }

  void an_unwritable_save_folder_is_said_and_nothing_starts_data() {
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<QString>("cause");
    QTest::newRow("a file") << false << QString::fromUtf8("保存文件夹不存在或不是文件夹");
    QTest::newRow("a read-only folder")
        << true << QString::fromUtf8("保存文件夹只读或没有写入权限");
  }

  // A save folder no photo could be written into is said in the status pane with its
  // cause; nothing starts and no box comes.
  void an_unwritable_save_folder_is_said_and_nothing_starts() {
    QFETCH(bool, read_only);
    QFETCH(QString, cause);
    load(sim::kSampleQq);
    std::optional<testing::ReadOnlyDir> locked;
    fs::path folder = folder_->path() / "file";
    if (read_only) {
      locked.emplace();
      if (!locked->unavailable().empty()) QSKIP(locked->unavailable().c_str());
      folder = locked->path();
    } else {
      QVERIFY(testing::write_file_bytes(folder, "x"));
    }
    window_->编辑框_保存路径->setText(QString::fromStdString(folder.string() + "/"));
    service_.clear_requests();
    window_->download_all_action()->trigger();
    QVERIFY(!window_->account_download_running());
    QCOMPARE(status(), QString::fromUtf8("错误：全部相册下载未开始!!") + cause);
    QVERIFY(desktop_->message_boxes.isEmpty());
    QVERIFY(service_.requests().empty());
    QVERIFY(window_->download_all_action()->isEnabled());
    QVERIFY(!window_->按钮1->isEnabled());
  }

  void every_public_album_then_nothing_new_data() {
    QTest::addColumn<bool>("by_name");
    QTest::newRow("photo names") << true;
    QTest::newRow("photo IDs") << false;
  }

  // The whole account: each public album's photos with the served bytes in the folders
  // the single-album download makes, the protected ones skipped; the controls and one
  // progress line, at most ten a second, while it runs. A second run fetches nothing.
  void every_public_album_then_nothing_new() {
    QFETCH(bool, by_name);
    load(sim::kSampleQq);
    (by_name ? window_->单选框_照片名字 : window_->单选框_照片ID)->setChecked(true);
    sim::Fault slow;
    slow.stall_ms = 150;
    service_.set_fault("/photo/10001/", slow);

    QStringList lines;  // distinct progress lines in the order seen
    QString state_fault;
    int bar_value = -1;
    int bar_maximum = -1;
    QElapsedTimer clock;
    clock.start();
    Ticker ticker([&] {
      if (!window_->account_download_running()) return;
      if (state_fault.isEmpty()) state_fault = running_state_fault();
      if (lines.isEmpty() || lines.back() != status()) lines << status();
      bar_value = window_->account_progress_bar()->value();
      bar_maximum = window_->account_progress_bar()->maximum();
    });
    start_run();
    wait_for_the_end();
    const qint64 run_ms = clock.elapsed();

    QCOMPARE(status(), utf8(testing::account_done(kPublicPhotos, 0, 0, kProtectedAlbums)));
    verify_idle();
    QVERIFY2(state_fault.isEmpty(), qPrintable(state_fault));
    QVERIFY(desktop_->message_boxes.isEmpty());

    // Every line seen is a progress line; all photos were known from the start.
    const QRegularExpression line(QString::fromUtf8(
        "^下载全部相册：第 (\\d+)/(\\d+) 个相册  照片 (\\d+)/(\\d+)  已保存 (\\d+) 张  "
        "失败 0 张$"));
    QVERIFY(!lines.isEmpty());
    for (const QString& text : lines) {
      const auto match = line.match(text);
      QVERIFY2(match.hasMatch(), qPrintable(text));
      QVERIFY2(match.captured(1).toInt() <= 2, qPrintable(text));
      QVERIFY2(match.captured(2) == "0" || match.captured(2) == "2", qPrintable(text));
      QVERIFY2(match.captured(3).toInt() <= match.captured(4).toInt(), qPrintable(text));
      QVERIFY2(match.captured(4) == "0" || match.captured(4) == "7", qPrintable(text));
    }
    QVERIFY2(lines.size() <= run_ms / 100 + 2,
             qPrintable(QString("%1 lines in %2 ms").arg(lines.size()).arg(run_ms)));
    QVERIFY(bar_maximum == 1 || bar_maximum == kPublicPhotos);
    QVERIFY(bar_value >= 0 && bar_value <= bar_maximum);

    QCOMPARE(photo_bodies(account_folder()), sample_bodies_);
    QVERIFY(part_files(account_folder()).empty());
    for (const char* name : kPublicFolders) QVERIFY(fs::is_directory(account_folder() / name));
    for (const char* name : kProtectedFolders) QVERIFY(!fs::exists(account_folder() / name));
    const char* first_file = by_name ? "湖边.jpg" : "NDN0sggyMjM0ODU1Mjk.jpg";
    QCOMPARE(testing::read_file_bytes(account_folder() / "风景" / first_file),
             service_.expected_body(kSlowPhoto));

    service_.clear_faults();
    service_.clear_requests();
    start_run();
    wait_for_the_end();
    // Naming by ID, the whole text says why no file was named by ID; a shorter form
    // keeps it in the tool tip.
    const QString done = utf8(testing::account_done(0, kPublicPhotos, 0, kProtectedAlbums)) +
                         (by_name ? QString() : utf8(testing::kPresentKeptById));
    QVERIFY2(status() == done || window_->status_pane()->toolTip() == done, qPrintable(status()));
    QCOMPARE(photo_requests(), 0);
    QCOMPARE(photo_bodies(account_folder()), sample_bodies_);
    verify_idle();

    // The other naming rule finds the same photos there: none is fetched again, and
    // naming by ID says why no file named by ID was made.
    (by_name ? window_->单选框_照片ID : window_->单选框_照片名字)->setChecked(true);
    start_run();
    wait_for_the_end();
    QCOMPARE(photo_requests(), 0);
    QCOMPARE(photo_bodies(account_folder()), sample_bodies_);
    const QString said = status() + window_->status_pane()->toolTip();
    QCOMPARE(said.contains(utf8(testing::kPresentKeptById)), by_name);
  }

  // Stop while a photo trickles in: the run ends at once with the photo's .part (and
  // its validators) kept and nothing under its name; the next run asks only for the
  // rest of it, once, and the photo comes out whole.
  void stop_keeps_the_part_and_the_next_run_continues_it() {
    load(sim::kSampleQq);
    sim::Fault trickle;
    trickle.trickle_ms = 2;
    service_.set_fault(kSlowPhoto, trickle);
    start_run();
    wait_for_the_slow_photo();
    QVERIFY(running_state_fault().isEmpty());

    QElapsedTimer clock;
    clock.start();
    window_->按钮1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->account_download_running(), 1000);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(stop_requested, 1);
    verify_idle();

    // Every other photo was saved whole; the slow one is only in its .part file.
    std::multiset<std::string> others = sample_bodies_;
    others.erase(others.find(service_.expected_body(kSlowPhoto)));
    QCOMPARE(photo_bodies(account_folder()), others);
    // The slow photo was started, but never ended: the end text counts it as not tried.
    QCOMPARE(status(),
             utf8(testing::account_stopped(kPublicPhotos - 1, 0, 0, kProtectedAlbums, 1)));
    const std::vector<fs::path> parts = part_files(account_folder());
    QCOMPARE(parts.size(), std::size_t{1});
    const fs::path slow_part = parts[0];
    QCOMPARE(slow_part.parent_path().filename().string(), std::string("风景"));
    QVERIFY(fs::exists(part_validators_path(slow_part)));
    const std::int64_t kept = file_size_or_zero(slow_part);
    QVERIFY(kept > 0 &&
            kept < static_cast<std::int64_t>(service_.expected_body(kSlowPhoto).size()));

    service_.clear_faults();
    service_.clear_requests();
    start_run();
    wait_for_the_end();
    QCOMPARE(status(), utf8(testing::account_done(1, kPublicPhotos - 1, 0, kProtectedAlbums)));
    QCOMPARE(photo_bodies(account_folder()), sample_bodies_);
    const auto asked = requests_for(kSlowPhoto);
    QCOMPARE(asked.size(), std::size_t{1});
    QCOMPARE(header(asked[0], "Range"), "bytes=" + std::to_string(kept) + "-");
    QVERIFY(!header(asked[0], "If-Range").empty());
    QVERIFY(part_files(account_folder()).empty());
  }

  // Stop while the photo lists stall: their requests give up at once too.
  void stop_while_a_photo_list_stalls_ends_at_once() {
    load(sim::kSampleQq);
    sim::Fault stall;
    stall.stall_ms = 20000;
    service_.set_fault("/http_staload.cgi", stall);
    start_run();
    QTRY_VERIFY_WITH_TIMEOUT(!requests_for("/http_staload.cgi?10001/V13Rf0a12bcD").empty(), 5000);

    QElapsedTimer clock;
    clock.start();
    window_->按钮1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->account_download_running(), 1000);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    // Every photo the album list claimed for the public albums is said never tried.
    QCOMPARE(status(), utf8(testing::account_stopped(0, 0, 0, kProtectedAlbums, kPublicPhotos)));
    verify_idle();
  }

  void stop_while_the_lists_are_held_ends_the_run_data() {
    QTest::addColumn<QString>("held");  // the run's request that is held
    QTest::newRow("route lookup") << "/GetRoute";
    QTest::newRow("photo lists") << "/http_staload.cgi";
  }

  // The run takes the list the window shows: the album list is not fetched again. Stop
  // while the run's lists are held ends the run, and the status says it stopped.
  void stop_while_the_lists_are_held_ends_the_run() {
    QFETCH(QString, held);
    load(sim::kSampleQq);
    service_.clear_requests();
    sim::Fault stall;
    stall.stall_ms = 20000;
    service_.set_fault(held.toStdString(), stall);
    service_.set_fault("/10001/16", stall);
    start_run();
    QTRY_VERIFY_WITH_TIMEOUT(!service_.requests().empty(), 10000);

    window_->按钮1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->account_download_running(), 10000);
    QVERIFY2(status().startsWith(utf8(testing::kStopped)), qPrintable(status()));
    verify_idle();
    QVERIFY(requests_for("/10001/16").empty());
    QVERIFY(photo_bodies(account_folder()).empty());
  }

  // Enter in the QQ box while an account download runs loads nothing, as the disabled
  // 确定 would not; once the run has ended, Enter loads again.
  void enter_waits_while_an_account_download_runs() {
    load(sim::kSampleQq);
    const int rows = testing::row_count(*window_);
    sim::Fault trickle;
    trickle.trickle_ms = 2;
    service_.set_fault(kSlowPhoto, trickle);
    start_run();
    QTRY_VERIFY_WITH_TIMEOUT(!requests_for(kSlowPhoto).empty(), 10000);

    window_->编辑框2->setText(QString::fromUtf8(sim::kUtf8Qq));
    QTest::keyClick(window_->编辑框2, Qt::Key_Return);
    QVERIFY(window_->account_download_running());
    QVERIFY(running_state_fault().isEmpty());
    QCOMPARE(testing::row_count(*window_), rows);
    for (const auto& request : service_.requests()) {
      QVERIFY2(request.target.find(sim::kUtf8Qq) == std::string::npos, request.target.c_str());
    }

    window_->按钮1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->account_download_running(), 5000);
    QTest::keyClick(window_->编辑框2, Qt::Key_Return);
    QCOMPARE(window_->status_pane()->text(), utf8(testing::loaded(testing::row_count(*window_))));
    QVERIFY(testing::row_count(*window_) != rows);
  }

  // Closing the window while a photo trickles in: the run and the window are gone
  // within a second, and every file under a photo's name is a whole photo.
  void closing_mid_run_ends_within_a_second() {
    load(sim::kSampleQq);
    sim::Fault trickle;
    trickle.trickle_ms = 2;
    service_.set_fault(kSlowPhoto, trickle);
    start_run();
    wait_for_the_slow_photo();

    QElapsedTimer clock;
    clock.start();
    window_->close();
    QVERIFY(window_->isHidden());
    under_test_.reset();  // the window waits for its worker as it goes
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    std::multiset<std::string> others = sample_bodies_;
    others.erase(others.find(service_.expected_body(kSlowPhoto)));
    QCOMPARE(photo_bodies(account_folder()), others);
    const std::vector<fs::path> parts = part_files(account_folder());
    QCOMPARE(parts.size(), std::size_t{1});
    QVERIFY(file_size_or_zero(parts[0]) > 0);
  }

  void failures_are_listed_at_the_end_data() {
    QTest::addColumn<QString>("qq");
    QTest::addColumn<QString>("failing");  // prefix of the URLs answered with 404
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("summary");  // the box's text, a pattern per line
    QTest::addColumn<QStringList>("details");  // its details, a pattern per line
    const QString note = "^每种原因的前 10 个失败见「显示详细信息」。$";
    QTest::newRow("one photo") << "10001"
                               << "/photo/10001/V13Rf0a12bcG/2.jpg"
                               << utf8(testing::account_ended(kPublicPhotos - 1, 0, 1, 0, 3))
                               << QStringList{"^有 1 张照片下载失败，原因如下：$",
                                              "^HTTP 404：1 张$", "^$", note}
                               << QStringList{"^相册「家人」 照片「奶奶和我」：HTTP 404$"};
    // 20 albums of 50 photos, every photo failing for one cause: its first ones listed,
    // the rest counted.
    QStringList first_ones;
    for (int i = 0; i < 10; ++i) first_ones << "^相册「.+」 照片「.+」：.+$";
    first_ones << "^……另有 990 个未列出$";
    QTest::newRow("a thousand photos")
        << "20001"
        << "/blob/" << utf8(testing::account_ended(0, 0, 1000, 0, 0))
        << QStringList{"^有 1000 张照片下载失败，原因如下：$", "^HTTP 404：1000 张$", "^$", note}
        << first_ones;
    // The photo list of 家人 answered with 404: the album fails whole, with no photo, and
    // with the list's status as its cause.
    QTest::newRow("one album") << "10001"
                               << "/http_staload.cgi?10001/V13Rf0a12bcG"
                               << utf8(testing::account_ended(kPublicPhotos - 2, 0, 0, 1, 3))
                               << QStringList{"^有 1 个相册下载失败，原因如下：$",
                                              "^HTTP 404：1 个相册$", "^$", note}
                               << QStringList{"^相册「家人」：HTTP 404$"};
  }

  void failures_are_listed_at_the_end() {
    QFETCH(QString, qq);
    QFETCH(QString, failing);
    QFETCH(QString, status);
    QFETCH(QStringList, summary);
    QFETCH(QStringList, details);
    load(qq.toUtf8().constData());
    sim::Fault missing;
    missing.status = 404;
    service_.set_fault(failing.toStdString(), missing);
    start_run();
    wait_for_the_end();

    // The whole text, or a shorter one with the whole text in the tool tip.
    QVERIFY2(this->status() == status || window_->status_pane()->toolTip() == status,
             qPrintable(this->status()));
    QVERIFY(desktop_->message_boxes.isEmpty());
    QCOMPARE(desktop_->failure_boxes.size(), 1);
    const auto& box = desktop_->failure_boxes[0];
    QCOMPARE(box.caption, utf8(testing::kCaption));
    const std::pair<QString, QStringList> texts[] = {{box.summary, summary},
                                                     {box.details, details}};
    for (const auto& [shown, patterns] : texts) {
      const QStringList lines = shown.split('\n');
      QVERIFY2(lines.size() == patterns.size(), qPrintable(shown));
      for (int i = 0; i < lines.size(); ++i) {
        QVERIFY2(QRegularExpression(patterns[i]).match(lines[i]).hasMatch(), qPrintable(lines[i]));
      }
    }
    verify_idle();
  }

  void cleanupTestCase() { service_.stop(); }
};

QTEST_MAIN(AccountWindowTest)
#include "account_window_test.moc"
