// The album download as the window runs it, against the local album service,
// offscreen: the selected row to files, the button states, Stop and closing.

#include <qpa/qwindowsysteminterface.h>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/globals.h"
#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "tests/app/album_list_access.h"
#include "tests/app/fake_desktop_services.h"
#include "tests/app/window_under_test.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

using namespace qqalbum;
namespace fs = std::filesystem;

namespace {

// The public album of the sample account, row 0 of its list.
constexpr const char* kSceneryId = "V13Rf0a12bcD";
constexpr int kSceneryPhotos = 5;
const char* const kSceneryNames[] = {"湖边", "山顶日出", "林间小路", "湖边", "晚霞"};
const char* const kSceneryIds[] = {"NDN0sggyMjM0ODU1Mjk", "NDN0sggyMjM0ODU1MzA",
                                   "NDN0sggyMjM0ODU1MzE", "NDN0sggyMjM0ODU1MzI",
                                   "NDN0sggyMjM0ODU1MzM"};

QString utf8(const std::string& text) {
  return QString::fromStdString(text);
}

QString progress_text(int total, int n) {
  return utf8("下载信息：  共有照片" + std::to_string(total) + "张  当前下载第" +
              std::to_string(n) + "张  ");
}

// File name -> bytes of the regular files directly in `folder`.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) {
      out[entry.path().filename().string()] = testing::read_file_bytes(entry.path());
    }
  }
  return out;
}

// Runs `step` on every tick of a fast timer while the window thread dispatches
// events (inside the engine's waits and its dispatch before each photo).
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

}  // namespace

class DownloadWindowTest : public QObject {
  Q_OBJECT

 private:
  sim::AlbumService service_;
  std::unique_ptr<testing::WindowUnderTest> under_test_;
  MainWindow* window_ = nullptr;
  QtEventPump* pump_ = nullptr;
  testing::FakeDesktopServices* desktop_ = nullptr;
  std::unique_ptr<testing::TempDir> folder_;

  QString status() const { return window_->status_pane()->text(); }
  bool running() const { return !window_->按钮2->isEnabled() && window_->按钮1->isEnabled(); }
  bool idle() const { return window_->按钮2->isEnabled() && !window_->按钮1->isEnabled(); }
  fs::path album_folder() const { return folder_->path() / "10001" / "风景"; }

  // Every photo fetch waits a little, so the window's timers come due at each
  // dispatch point of the photo loop.
  void slow_photos() {
    sim::Fault slow;
    slow.stall_ms = 30;
    service_.set_fault(std::string("/photo/10001/") + kSceneryId + "/", slow);
  }

  // Photo n of the public album answers only after `stall_ms`, then whole.
  void stall_photo(int n, int stall_ms) {
    sim::Fault stall;
    stall.stall_ms = stall_ms;
    service_.set_fault(std::string("/photo/10001/") + kSceneryId + "/" + std::to_string(n) + ".jpg",
                       stall);
  }

  // A left click on `button` as the window system delivers it: queued, handled by the
  // next dispatch that takes user input.
  void queue_click(QPushButton* button) {
    QWindow* window = window_->windowHandle();
    const QPointF local = button->mapTo(window_, button->rect().center());
    const QPointF global = window->mapToGlobal(local.toPoint());
    QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
        window, local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
    QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
        window, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
  }

  int photo_requests() const {
    int count = 0;
    for (const auto& request : service_.requests()) {
      if (request.target.rfind("/photo/", 0) == 0) ++count;
    }
    return count;
  }

  // The sample account's list with the public album selected and the save folder set.
  void select_public_album() {
    window_->编辑框2->setText("10001");
    window_->on_ok_clicked();
    QVERIFY(testing::row_count(*window_) > 0);
    testing::select_row(*window_, 0);
    QCOMPARE(testing::cell_text(*window_, 0, 3), utf8(kSceneryId));
    window_->编辑框_保存路径->setText(QString::fromStdString(folder_->folder_text()));
  }

 private slots:
  void initTestCase() { QVERIFY(service_.start()); }

  void init() {
    service_.clear_faults();
    service_.clear_requests();
    under_test_ = std::make_unique<testing::WindowUnderTest>(service_.hosts());
    window_ = &under_test_->window();
    pump_ = &under_test_->pump();
    desktop_ = &under_test_->desktop();
    folder_ = std::make_unique<testing::TempDir>();
  }

  void cleanup() {
    under_test_.reset();
    folder_.reset();
  }

  void start_saves_the_selected_album_data() {
    QTest::addColumn<bool>("by_name");
    QTest::newRow("photo names") << true;
    QTest::newRow("photo IDs") << false;
  }

  void start_saves_the_selected_album() {
    QFETCH(bool, by_name);
    select_public_album();
    (by_name ? window_->单选框_照片名字 : window_->单选框_照片ID)->setChecked(true);
    QVERIFY(idle());
    slow_photos();

    QStringList progress_seen;
    bool running_throughout = true;
    Ticker ticker([&] {
      if (status().startsWith(utf8("下载信息")) && !progress_seen.contains(status())) {
        progress_seen << status();
        running_throughout = running_throughout && running();
      }
    });
    window_->按钮2->click();

    QCOMPARE(status(), utf8("相册下载完成!!"));
    QVERIFY(idle());
    QVERIFY(running_throughout);
    QVERIFY(!progress_seen.isEmpty());
    for (const QString& text : progress_seen) {
      bool known = false;
      for (int n = 1; n <= kSceneryPhotos; ++n) known = known || text == progress_text(5, n);
      QVERIFY2(known, qPrintable(text));
    }

    const auto files = files_in(album_folder());
    QCOMPARE(files.size(), static_cast<std::size_t>(kSceneryPhotos));
    for (int n = 1; n <= kSceneryPhotos; ++n) {
      const std::string base = by_name ? kSceneryNames[n - 1] : kSceneryIds[n - 1];
      if (by_name && n == 4) continue;  // the second "湖边" is numbered; the core tests check it
      const auto it = files.find(base + ".jpg");
      QVERIFY2(it != files.end(), base.c_str());
      QCOMPARE(it->second, service_.expected_body(std::string("/photo/10001/") + kSceneryId + "/" +
                                                  std::to_string(n) + ".jpg"));
    }
  }

  // Stop clicked while photo 2 is the current one: photo 2 is still fetched, the run
  // ends before photo 3.
  void stop_button_ends_the_run_between_photos() {
    select_public_album();
    slow_photos();
    bool clicked = false;
    Ticker ticker([&] {
      if (!clicked && status() == progress_text(5, 2)) {
        clicked = true;
        QVERIFY(window_->按钮1->isEnabled());
        window_->按钮1->click();
      }
    });
    window_->按钮2->click();

    QVERIFY(clicked);
    QCOMPARE(status(), utf8("已停止下载!! "));
    QVERIFY(idle());
    QCOMPARE(files_in(album_folder()).size(), std::size_t{2});
    QCOMPARE(photo_requests(), 2);
    QCOMPARE(stop_requested, 1);  // until the next run starts

    // The next run lowers the flag and downloads again.
    service_.clear_faults();
    window_->按钮2->click();
    QCOMPARE(status(), utf8("相册下载完成!!"));
    QCOMPARE(stop_requested, 0);
    QCOMPARE(files_in(album_folder()).size(), std::size_t{2 + kSceneryPhotos});
  }

  // Closing the window at a dispatch point of the photo loop: the photo being fetched
  // is finished, no further photo is asked for, and the click handler returns.
  void closing_mid_download_ends_the_run() {
    select_public_album();
    slow_photos();
    bool closed = false;
    int requests_at_close = -1;
    Ticker ticker([&] {
      if (!closed && status() == progress_text(5, 2)) {
        closed = true;
        requests_at_close = photo_requests();
        window_->close();
      }
    });
    window_->按钮2->click();

    QVERIFY(closed);
    QVERIFY(window_->is_closing());
    QVERIFY(window_->isHidden());
    QCOMPARE(status(), utf8("已停止下载!! "));
    QVERIFY(idle());
    QCOMPARE(requests_at_close, 1);
    QCOMPARE(photo_requests(), 2);
    QCOMPARE(files_in(album_folder()).size(), std::size_t{2});
  }

  // The window system asks the window to close while photo 2 is being fetched (the
  // server holds it back, then would send it whole): the fetch is given up, nothing
  // stands under photo 2's name and photo 3 is never asked for.
  void closing_during_a_photo_aborts_it() {
    select_public_album();
    stall_photo(2, 5000);
    bool closed = false;
    Ticker ticker([&] {
      if (!closed && photo_requests() == 2) {
        closed = true;
        QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window_->windowHandle());
      }
    });
    window_->按钮2->click();

    QVERIFY(closed);
    QVERIFY(window_->is_closing());
    QCOMPARE(status(), utf8("已停止下载!! "));
    QVERIFY(idle());
    QCOMPARE(photo_requests(), 2);
    const auto files = files_in(album_folder());
    QCOMPARE(files.size(), std::size_t{1});
    QVERIFY(files.count(std::string(kSceneryNames[0]) + ".jpg") == 1);
    QVERIFY(files.count(std::string(kSceneryNames[1]) + ".jpg") == 0);
  }

  // A Stop click that arrives while photo 2 is being fetched waits in the queue until
  // the dispatch point before photo 3, as if it came then: photo 2 is saved whole,
  // photo 3 too (a click taken at that point lets its photo finish), then the run stops.
  void stop_clicked_during_a_photo_waits_for_the_next_photo() {
    select_public_album();
    stall_photo(2, 1000);
    bool clicked = false;
    Ticker ticker([&] {
      if (!clicked && photo_requests() == 2) {
        clicked = true;
        queue_click(window_->按钮1);
      }
    });
    window_->按钮2->click();

    QVERIFY(clicked);
    QCOMPARE(status(), utf8("已停止下载!! "));
    QVERIFY(idle());
    QVERIFY(!window_->is_closing());
    QCOMPARE(photo_requests(), 3);
    const auto files = files_in(album_folder());
    QCOMPARE(files.size(), std::size_t{3});
    for (int n = 2; n <= 3; ++n) {
      QCOMPARE(files.at(std::string(kSceneryNames[n - 1]) + ".jpg"),
               service_.expected_body(std::string("/photo/10001/") + kSceneryId + "/" +
                                      std::to_string(n) + ".jpg"));
    }
  }

  // Input held back during the last photo is not lost when no dispatch point follows:
  // a click on "选择" then opens the folder dialog once the run is over.
  void input_during_the_last_photo_is_handled_after_the_run() {
    select_public_album();
    stall_photo(kSceneryPhotos, 500);
    bool clicked = false;
    Ticker ticker([&] {
      if (!clicked && photo_requests() == kSceneryPhotos) {
        clicked = true;
        queue_click(window_->按钮_选择目录);
      }
    });
    window_->按钮2->click();

    QVERIFY(clicked);
    QCOMPARE(status(), utf8("相册下载完成!!"));
    QCOMPARE(files_in(album_folder()).size(), static_cast<std::size_t>(kSceneryPhotos));
    QTRY_COMPARE(desktop_->dialog_titles.size(), 1);
  }

  void cleanupTestCase() { service_.stop(); }
};

QTEST_MAIN(DownloadWindowTest)
#include "download_window_test.moc"
