// The main window against the local album service, offscreen.

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>
#include <QtTest>
#include <climits>
#include <functional>
#include <memory>

#include "app/album_icons.h"
#include "app/application.h"
#include "app/globals.h"
#include "app/hyperlink_label.h"
#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "catalogue/album_list.h"
#include "tests/app/album_list_access.h"
#include "tests/app/fake_desktop_services.h"
#include "tests/app/window_under_test.h"
#include "tests/support/expected_texts.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

using namespace qqalbum;

namespace {

// Wraps the shared expected status text for `count` loaded albums as a QString, so it compares
// directly with the status pane's text.
QString loaded_text(int count) {
  return QString::fromStdString(testing::loaded(count));
}

// Decodes this file's literals as UTF-8 so the Chinese captions, titles and messages compare equal
// with the widgets' QStrings.
QString utf8(const char* text) {
  return QString::fromUtf8(text);
}

// HOME and XDG_CONFIG_HOME pointed into `home` for the object's life, so the user's
// folders (Pictures) are looked up, and made, there and not in the real home.
class ScopedHome {
 public:
  // Both old values are saved before anything is overwritten. had_config_ is kept apart because
  // qgetenv returns an empty array both for an unset variable and for one set to empty, and the
  // destructor must tell these apart.
  explicit ScopedHome(const QString& home)
      : old_home_(qgetenv("HOME")),
        old_config_(qgetenv("XDG_CONFIG_HOME")),
        had_config_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) {
    qputenv("HOME", home.toLocal8Bit());
    // XDG_CONFIG_HOME is moved too, because QStandardPaths reads the user folder names from the
    // config folder; pointing it under the temporary home keeps a real user setting from naming a
    // Pictures folder outside it.
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit());
  }
  // Undoes the constructor: HOME gets its old value back, and an XDG_CONFIG_HOME that was unset
  // before is unset again rather than left set to an empty value.
  ~ScopedHome() {
    qputenv("HOME", old_home_);
    if (had_config_) {
      qputenv("XDG_CONFIG_HOME", old_config_);
    } else {
      qunsetenv("XDG_CONFIG_HOME");
    }
  }
  // Copying is deleted so only one object restores the environment, and only once.
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  QByteArray old_home_;
  QByteArray old_config_;
  bool had_config_;
};

// Runs `step` on every tick of a fast timer while the window thread dispatches
// events; counts the ticks.
class Ticker {
 public:
  // The lambda captures `this`, so a Ticker must stay where it was made; the QTimer member already
  // rules out copies. The count is raised before `step` runs, so the first call gets 1.
  explicit Ticker(std::function<void(int)> step) : step_(std::move(step)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { step_(++ticks_); });
    // Ticks only fire while some loop dispatches events; in these tests that is the window's own
    // wait during a load or download, so tick 3 falls inside the call under test.
    timer_.start(10);
  }
  int ticks() const { return ticks_; }

 private:
  QTimer timer_;
  std::function<void(int)> step_;
  int ticks_ = 0;
};

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // One local album service for the whole run, started in initTestCase and stopped in
  // cleanupTestCase; its faults and request log are cleared before each test so no test sees
  // another's state.
  sim::AlbumService service_;
  // A fresh window for every test; window_, pump_ and desktop_ point into it and are only valid
  // until cleanup resets it.
  std::unique_ptr<testing::WindowUnderTest> under_test_;
  MainWindow* window_ = nullptr;
  QtEventPump* pump_ = nullptr;
  testing::FakeDesktopServices* desktop_ = nullptr;

  // Fetches the rows straight from the service, not through the window, so the window's list is
  // checked against an independent fetch; a failed fetch gives no rows. This adds to the service's
  // request log, which is why tests that count requests clear it afterwards.
  std::vector<AlbumRow> expected_rows(const char* qq) {
    const auto rows = fetch_album_rows(service_.hosts(), qq);
    return rows ? *rows : std::vector<AlbumRow>{};
  }

  // Calls the OK handler directly, so the button's enabled state and the key handling play no
  // part; returns once the handler has returned.
  void load(const QString& qq) {
    window_->编辑框2->setText(qq);
    window_->on_ok_clicked();
  }

  // The list shows exactly `rows`, in order, and cover_urls is aligned with it.
  void verify_rows(const std::vector<AlbumRow>& rows) {
    const MainWindow& w = *window_;
    QCOMPARE(testing::row_count(w), static_cast<int>(rows.size()));
    // cover_urls is shared, not a window member, and indexed by row; it must have exactly one
    // entry per row shown.
    QCOMPARE(cover_urls.size(), rows.size());
    for (int r = 0; r < testing::row_count(w); ++r) {
      const AlbumRow& row = rows[static_cast<std::size_t>(r)];
      QCOMPARE(testing::cell_text(w, r, 0).toStdString(), row.name);
      QCOMPARE(testing::cell_text(w, r, 1).toStdString(), row.description);
      QCOMPARE(testing::cell_text(w, r, 2).toStdString(), row.photo_count);
      QCOMPARE(testing::cell_text(w, r, 3).toStdString(), row.album_id);
      // Both the privacy kind stored on the row and its icon are checked; the icon is compared by
      // rendering both at 16x16, since QIcon has no equality.
      QCOMPARE(testing::privacy_of(w, r), static_cast<int>(row.privacy));
      QCOMPARE(testing::icon_of(w, r).pixmap(16, 16).toImage(),
               draw_album_icon(row.privacy).toImage());
      QCOMPARE(cover_urls[static_cast<std::size_t>(r)], row.cover_url);
    }
  }

  QString status() const { return window_->status_pane()->text(); }

 private slots:
  // The service must start once before any test; a failed start stops the run here instead of
  // failing every test with connection errors.
  void initTestCase() { QVERIFY(service_.start()); }

  // Runs before every test function and every data row, so each starts with a new window and a
  // service with no faults and an empty request log.
  void init() {
    service_.clear_faults();
    service_.clear_requests();
    under_test_ = std::make_unique<testing::WindowUnderTest>(service_.hosts());
    window_ = &under_test_->window();
    pump_ = &under_test_->pump();
    desktop_ = &under_test_->desktop();
  }

  // Destroying the window after each test leaves the pointers copied in init dangling; nothing may
  // use them past this point.
  void cleanup() { under_test_.reset(); }

  // Each control is found by object name and must be that exact member, under the named parent, at
  // a fixed pixel geometry. A nullptr caption skips the text check for the list and the
  // save-folder box, whose text is not fixed.
  void every_control_in_its_place() {
    MainWindow& w = *window_;
    const struct {
      const char* name;
      QWidget* member;
      const char* parent;
      QRect geometry;
      const char* caption;
    } controls[] = {
        {"分组框1", w.分组框1, "client", {3, 0, 245, 40}, ""},
        {"标签2", w.标签2, "分组框1", {8, 15, 40, 16}, "QQ号："},
        {"编辑框2", w.编辑框2, "分组框1", {48, 12, 109, 20}, ""},
        {"按钮_确定", w.按钮_确定, "分组框1", {162, 12, 59, 20}, "确定"},
        {"超级列表框1", w.超级列表框1, "client", {3, 42, 535, 160}, nullptr},
        {"标签3", w.标签3, "client", {9, 207, 56, 20}, "相册封面："},
        {"图片框2", w.图片框2, "client", {5, 230, 100, 100}, ""},
        {"分组框4", w.分组框4, "client", {113, 209, 415, 119}, "下载设置"},
        {"标签1", w.标签1, "分组框4", {8, 17, 60, 16}, "保存路径："},
        {"编辑框_保存路径", w.编辑框_保存路径, "分组框4", {68, 14, 280, 20}, nullptr},
        {"按钮_选择目录", w.按钮_选择目录, "分组框4", {352, 13, 59, 20}, "选择"},
        {"单选框_照片名字",
         w.单选框_照片名字,
         "分组框4",
         {12, 40, 152, 24},
         "以相册照片名字为文件名"},
        {"单选框_照片ID", w.单选框_照片ID, "分组框4", {12, 72, 152, 24}, "以相册照片ID为文件名"},
        {"按钮2", w.按钮2, "分组框4", {251, 48, 64, 24}, "开始下载"},
        {"按钮1", w.按钮1, "分组框4", {334, 48, 64, 24}, "停止下载"},
        {"超级链接框2", w.超级链接框2, "分组框4", {327, 87, 72, 16}, "检查更新"},
        {"超级链接框1", w.超级链接框1, "client", {352, 16, 64, 8}, ""},
    };
    for (const auto& c : controls) {
      const QString name = utf8(c.name);
      QWidget* found = w.findChild<QWidget*>(name);
      // Comparing with the member also catches another widget of the same object name being found
      // first.
      QVERIFY2(found != nullptr && found == c.member, c.name);
      QCOMPARE(found->parentWidget()->objectName(), utf8(c.parent));
      QCOMPARE(found->geometry(), c.geometry);
      if (c.caption != nullptr) {
        // Group boxes carry their caption in the title property; labels, buttons, radio buttons
        // and edits carry it in text.
        const char* property = qobject_cast<QGroupBox*>(found) ? "title" : "text";
        QCOMPARE(found->property(property).toString(), utf8(c.caption));
      }
      // Everything is shown and enabled at start but the stop button and the hidden link.
      QCOMPARE(found->isHidden(), found == w.超级链接框1);
      QCOMPARE(found->isEnabled(), found != w.按钮1);
    }

    QCOMPARE(w.windowTitle(), utf8("QuorvixQQ相册图片批量下载器v1.0"));
    QCOMPARE(w.size(), QSize(541, 354));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    QVERIFY(w.menuWidget() == nullptr);  // the menu is hidden: no menu bar

    QVERIFY(w.单选框_照片名字->isChecked());
    QVERIFY(!w.单选框_照片ID->isChecked());
    QCOMPARE(w.标签3->palette().color(QPalette::WindowText), QColor(128, 0, 128));
    QVERIFY(w.编辑框_保存路径->isReadOnly());
    QCOMPARE(w.编辑框_保存路径->palette().color(QPalette::Base), QColor(192, 192, 192));
    // The first save folder here is the test binary's own folder, in native separators with one
    // trailing separator.
    QCOMPARE(w.编辑框_保存路径->text(),
             QDir::toNativeSeparators(QCoreApplication::applicationDirPath()) + QDir::separator());
    QVERIFY(w.图片框2->pixmap().isNull());

    // The status bar: docked at the bottom, credit pane and an empty status pane.
    QCOMPARE(w.findChild<QStatusBar*>(utf8("状态条1")), w.状态条1);
    // bottom() is height minus one only for a bar flush with the window's lower edge.
    QCOMPARE(w.状态条1->geometry().bottom(), w.height() - 1);
    QCOMPARE(w.状态条1->width(), w.width());
    QCOMPARE(w.credit_pane()->width(), 180);
    QCOMPARE(w.credit_pane()->text(), utf8(kCreditText));
    QVERIFY(w.status_pane()->text().isEmpty());
  }

  void list_and_menu_layout() {
    QTreeView* list = window_->超级列表框1;
    QCOMPARE(list->model()->columnCount(), 4);
    const int widths[] = {150, 200, 60, 100};
    for (int column = 0; column < 4; ++column) {
      QCOMPARE(testing::header_text(*window_, column), utf8(testing::kColumnHeaders[column]));
      QCOMPARE(list->columnWidth(column), widths[column]);
    }
    // No root decoration: the rows are flat, with no expand arrows.
    QVERIFY(!list->rootIsDecorated());
    QCOMPARE(testing::row_count(*window_), 0);

    // Three distinct 16x16 icons with a transparent background.
    QImage images[3];
    // Privacy kinds 0, 1 and 2 are cast straight to AlbumPrivacy; a transparent corner pixel shows
    // the icon has no background fill.
    for (int kind = 0; kind < 3; ++kind) {
      images[kind] = draw_album_icon(static_cast<AlbumPrivacy>(kind)).toImage();
      QCOMPARE(images[kind].size(), QSize(16, 16));
      QCOMPARE(images[kind].pixelColor(0, 0).alpha(), 0);
    }
    // All three pairs are compared, so no two kinds share an icon.
    QVERIFY(images[0] != images[1] && images[1] != images[2] && images[0] != images[2]);

    // The order of the three actions matters: later tests trigger the download by index 0 and the
    // album page by index 1.
    QMenu* menu = window_->album_menu();
    QCOMPARE(menu->title(), utf8("相册下载"));
    const QList<QAction*> actions = menu->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions[0]->text(), utf8(testing::kDownloadMenuItem));
    QCOMPARE(actions[1]->text(), utf8(testing::kOpenPageMenuItem));
    QCOMPARE(actions[2]->text(), utf8(testing::kDownloadAllMenuItem));
  }

  // Letters are dropped as typed and input stops at ten digits: "12a3b4567890123" keeps 1234567890
  // and refuses the last three digits.
  void qq_box_takes_ten_digits_only() {
    QTest::keyClicks(window_->编辑框2, "12a3b4567890123");
    QCOMPARE(window_->编辑框2->text(), QString("1234567890"));
    QVERIFY(service_.requests().empty());  // typing alone loads nothing
  }

  void the_keyboard_follows_the_task() {
    MainWindow& w = *window_;
    // Focus checks need an active window; without one focusWidget can be null when offscreen.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // The number can be typed and loaded at once.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.编辑框2));
    QTest::keyClicks(QApplication::focusWidget(), "10001");
    // Return in the number box loads before keyClick returns, so the rows can be counted at once.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(testing::row_count(w), static_cast<int>(expected_rows(sim::kSampleQq).size()));

    // Tab walks the task in order and comes back round; the naming rule is one stop.
    w.按钮1->setEnabled(true);
    // 按钮1 is disabled at start and Tab would skip it, hence the enabling around this walk.
    // 单选框_照片ID has no entry because radio buttons of one group form a single tab stop. The last
    // entry checks that the cycle wraps back to the number box.
    const QWidget* const order[] = {w.编辑框2,         w.按钮_确定,     w.超级列表框1,
                                    w.编辑框_保存路径, w.按钮_选择目录, w.单选框_照片名字,
                                    w.按钮2,           w.按钮1,         w.编辑框2};
    for (const QWidget* expected : order) {
      QCOMPARE(QApplication::focusWidget(), expected);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    w.按钮1->setEnabled(false);

    // In the list, with no row selected yet, the first step selects the top row.
    w.超级列表框1->setFocus(Qt::TabFocusReason);
    QVERIFY(!w.超级列表框1->selectionModel()->hasSelection());
    // With focus but no selection, the first Down selects row 0 instead of moving past it; the
    // second reaches row 1.
    QTest::keyClick(w.超级列表框1, Qt::Key_Down);
    QCOMPARE(w.超级列表框1->selectionModel()->selectedRows().value(0).row(), 0);
    QTest::keyClick(w.超级列表框1, Qt::Key_Down);
    QCOMPARE(w.超级列表框1->selectionModel()->selectedRows().value(0).row(), 1);

    // Both menu keys open the album menu at the selected row, not at the mouse.
    QMenu* menu = w.album_menu();
    const QRect row = testing::row_rect(w, 1);
    // The row rectangle is in viewport coordinates, so it is mapped to the screen to be compared
    // with the menu's position.
    const int row_top = w.超级列表框1->viewport()->mapToGlobal(row.topLeft()).y();
    const struct {
      Qt::Key key;
      Qt::KeyboardModifiers modifiers;
    } menu_keys[] = {{Qt::Key_Menu, Qt::NoModifier}, {Qt::Key_F10, Qt::ShiftModifier}};
    for (const auto& press : menu_keys) {
      // The cursor goes to the screen corner first, so a menu placed at the mouse would fall
      // outside the row's range and fail.
      QCursor::setPos(0, 0);
      QTest::keyClick(w.超级列表框1, press.key, press.modifiers);
      QVERIFY(menu->isVisible());
      QVERIFY2(menu->y() >= row_top && menu->y() <= row_top + row.height(),
               qPrintable(QString("menu at %1, row at %2").arg(menu->y()).arg(row_top)));
      menu->hide();
    }
  }

  // Qt's own words in the window (a text box's menu, the folder chooser's buttons) come
  // from Qt's translations in the window's language.
  void qt_speaks_the_window_language() {
    // Even given the C locale, a translator is installed and the menu must come out in Chinese, so
    // the window's language does not follow the locale passed in.
    const std::unique_ptr<QTranslator> words =
        install_qt_translations(window_language(QLocale::c()));
    QVERIFY(words != nullptr);
    // createStandardContextMenu hands ownership of the new menu to the caller, hence the
    // unique_ptr.
    const std::unique_ptr<QMenu> menu(window_->编辑框2->createStandardContextMenu());
    QStringList shown;
    for (const QAction* action : menu->actions()) {
      // The shortcut after the tab is cut off; otherwise keys such as Ctrl+X would trip the
      // Latin-letter check.
      if (!action->isSeparator()) shown << action->text().section(QLatin1Char('\t'), 0, 0);
    }
    // At least six items and no run of three Latin letters means no item was left untranslated.
    QVERIFY2(shown.size() >= 6 && shown.filter(QRegularExpression("[A-Za-z]{3}")).isEmpty(),
             qPrintable(shown.join(" | ")));
    QVERIFY2(shown.join("").contains(utf8("剪切")), qPrintable(shown.join(" | ")));
  }

  void enter_loads_like_the_ok_button_data() {
    QTest::addColumn<bool>("press_enter");
    QTest::newRow("Enter") << true;
    QTest::newRow("OK button") << false;
  }

  void enter_loads_like_the_ok_button() {
    QFETCH(bool, press_enter);
    const std::vector<AlbumRow> rows = expected_rows(sim::kSampleQq);
    QVERIFY(rows.size() >= 3);
    service_.clear_requests();

    // A short stall, so the state during the load can be seen from inside it.
    sim::Fault stall;
    // The 200 ms stall on the route request keeps the load running long enough for the zero-delay
    // timer below to fire inside it.
    stall.stall_ms = 200;
    service_.set_fault("/GetRoute", stall);
    QString status_meanwhile;
    bool ok_enabled_meanwhile = true;
    // A zero-delay timer fires only once events are dispatched, which first happens inside the
    // load's own wait, so it records the state mid-load.
    QTimer::singleShot(0, window_, [&] {
      status_meanwhile = status();
      ok_enabled_meanwhile = window_->按钮_确定->isEnabled();
    });

    QTest::keyClicks(window_->编辑框2, "10001");
    if (press_enter) {
      QTest::keyClick(window_->编辑框2, Qt::Key_Return);
    } else {
      QTest::mouseClick(window_->按钮_确定, Qt::LeftButton);
    }

    // Mid-load the status shows the loading text and the OK button is off; after the load both are
    // back.
    QCOMPARE(status_meanwhile, utf8(testing::kLoading));
    QVERIFY(!ok_enabled_meanwhile);
    QCOMPARE(status(), loaded_text(static_cast<int>(rows.size())));
    QVERIFY(window_->按钮_确定->isEnabled());
    QCOMPARE(current_qq, std::string("10001"));
    verify_rows(rows);

    const auto requests = service_.requests();
    // Exactly two requests: the route lookup for the number, then the list for that number.
    QCOMPARE(requests.size(), std::size_t{2});
    QCOMPARE(requests[0].target, std::string("/GetRoute?UIN=10001"));
    QCOMPARE(requests[1].target, std::string("/10001/16"));
  }

  // Enter is handled by the number box itself, so it loads even while 按钮_确定 is disabled; Escape
  // here must load nothing.
  void enter_loads_even_while_the_ok_button_is_disabled() {
    window_->编辑框2->setText("10001");
    window_->按钮_确定->setEnabled(false);
    QTest::keyClick(window_->编辑框2, Qt::Key_Escape);  // any other key: nothing
    QVERIFY(service_.requests().empty());
    // Key_Enter is the keypad key, distinct from the Return used in the other tests; both load.
    QTest::keyClick(window_->编辑框2, Qt::Key_Enter);
    QVERIFY(!service_.requests().empty());
    QCOMPARE(testing::row_count(*window_), static_cast<int>(expected_rows(sim::kSampleQq).size()));
  }

  // Each step loads a number and checks the rows, the status, the current number and both buttons.
  // Route and transfer failures keep the old rows; a non-XML reply and an empty list both empty
  // the view.
  void failed_loads_keep_the_rows_and_a_new_list_replaces_them() {
    const std::vector<AlbumRow> sample = expected_rows(sim::kSampleQq);
    const std::vector<AlbumRow> utf8_rows = expected_rows(sim::kUtf8Qq);
    QVERIFY(!sample.empty() && !utf8_rows.empty());
    sim::Fault cut;
    // cut_after = 0 sends no body bytes, so the list reply is cut at once.
    cut.cut_after = 0;

    const struct {
      const char* qq;
      const char* cut_path;  // album list request answered with an empty, cut body
      const std::vector<AlbumRow>* shown;
      std::string status;  // "": the count of the rows shown
    } steps[] = {
        {sim::kSampleQq, nullptr, &sample, ""},
        // An account the route server does not know: old rows stay, and it says why.
        {sim::kNoRouteQq, nullptr, &sample, testing::kLoadNoAlbumServer},
        {"", nullptr, &sample, testing::kLoadNoAlbumServer},  // empty number: still tried
        {sim::kUtf8Qq, "/10002/16", &sample, testing::kLoadListFailed},  // cut: old rows stay
        {sim::kNotXmlQq, nullptr, nullptr, ""},                          // not XML: emptied
        {sim::kSampleQq, nullptr, &sample, ""},
        {sim::kUtf8Qq, nullptr, &utf8_rows, ""},    // a second account replaces everything
        {sim::kEmptyListQq, nullptr, nullptr, ""},  // no albums: emptied
    };
    const std::vector<AlbumRow> none;
    for (const auto& step : steps) {
      // Faults are cleared at every step, so a cut only applies to the step that names it.
      service_.clear_faults();
      if (step.cut_path != nullptr) {
        service_.set_fault(step.cut_path, cut);
      }
      load(utf8(step.qq));
      const std::vector<AlbumRow>& shown = step.shown != nullptr ? *step.shown : none;
      // current_qq follows the number asked for even when the load fails, including the empty
      // number.
      QCOMPARE(current_qq, std::string(step.qq));
      QCOMPARE(status(), step.status.empty() ? loaded_text(static_cast<int>(shown.size()))
                                             : QString::fromStdString(step.status));
      verify_rows(shown);
      QVERIFY(window_->按钮_确定->isEnabled());
      QVERIFY(!window_->按钮1->isEnabled());
    }
  }

  // The cover follows the current row: a failed load keeps the rows and their selection, while a
  // new list starts with no current row and an empty picture.
  void a_new_list_clears_the_cover_and_a_failed_load_keeps_it() {
    load(sim::kSampleQq);
    testing::select_row(*window_, 0);
    QVERIFY(!window_->图片框2->pixmap().isNull());
    load(sim::kNoRouteQq);  // the rows stay, and with them the selected row's cover
    QVERIFY(!window_->图片框2->pixmap().isNull());
    load(sim::kUtf8Qq);  // no row is selected in the new list
    QCOMPARE(testing::current_row(*window_), -1);
    QVERIFY(window_->图片框2->pixmap().isNull());
  }

  void a_load_can_be_stopped_while_the_route_is_held_data() {
    QTest::addColumn<bool>("by_escape");
    QTest::newRow("停止下载") << false;
    QTest::newRow("Esc") << true;
  }

  // The first load shows the sample rows; the second, for 10002, is held at its route request and
  // can only end by being stopped.
  void a_load_can_be_stopped_while_the_route_is_held() {
    QFETCH(bool, by_escape);
    const std::vector<AlbumRow> sample = expected_rows(sim::kSampleQq);
    load(sim::kSampleQq);
    // The route reply is held far past any wait of this test: the load can only end
    // early by being stopped.
    sim::Fault hold;
    hold.stall_ms = 120000;
    service_.set_fault("/GetRoute", hold);

    bool stop_offered = false;
    // At tick 3, inside the second load's wait, the stop control must already be enabled; the stop
    // is then sent through 按钮1 or by Esc in the number box.
    Ticker ticker([&](int tick) {
      if (tick != 3) return;
      stop_offered = window_->按钮1->isEnabled();
      if (by_escape) {
        QTest::keyClick(window_->编辑框2, Qt::Key_Escape);
      } else {
        QTest::mouseClick(window_->按钮1, Qt::LeftButton);
      }
    });
    load("10002");

    QVERIFY(stop_offered);
    QCOMPARE(status(), utf8(testing::kLoadStopped));
    // A stopped load keeps the rows of the last good load.
    verify_rows(sample);
    QVERIFY(window_->按钮_确定->isEnabled());
    QVERIFY(!window_->按钮1->isEnabled());
  }

  void selecting_a_row_shows_its_cover() {
    load("10001");
    QLabel* picture = window_->图片框2;

    testing::select_row(*window_, 0);
    QVERIFY(!picture->pixmap().isNull());
    const QSize shown = picture->pixmap().size();
    // The cover is scaled to fit 100x100 keeping its shape: one side is exactly 100 and neither is
    // over.
    QVERIFY(shown.width() <= 100 && shown.height() <= 100);
    QVERIFY(shown.width() == 100 || shown.height() == 100);
    // rfind with position 0 is a starts-with test on the last request's path.
    QCOMPARE(service_.requests().back().target.rfind("/cover/10001/", 0), std::size_t{0});

    // An empty cover URL, or bytes that are no picture, clear the box.
    for (const std::string& url :
         {std::string(), "http://" + service_.host_port() + "/portal/albumMain.shtml"}) {
      // Row 0 is reselected first so the picture is full before row 1 is checked; the second URL
      // serves a page, not an image.
      testing::select_row(*window_, 0);
      QVERIFY(!picture->pixmap().isNull());
      // The shared cover_urls is edited directly so that row 1 gets the URL under test.
      cover_urls[1] = url;
      testing::select_row(*window_, 1);
      QVERIFY(picture->pixmap().isNull());
    }

    // With fewer cover URLs than rows nothing is fetched and the picture stays.
    testing::select_row(*window_, 0);
    // Dropping the last URL leaves row 2 without an entry; selecting it then fetches nothing and
    // leaves the old picture.
    cover_urls.pop_back();
    service_.clear_requests();
    testing::select_row(*window_, 2);
    QVERIFY(!picture->pixmap().isNull());
    QVERIFY(service_.requests().empty());
  }

  void right_click_offers_the_menu_only_over_a_current_row() {
    QTreeView* list = window_->超级列表框1;
    QMenu* menu = window_->album_menu();
    // With no rows, and later with rows but no current row, show_album_menu opens nothing.
    window_->show_album_menu();
    QVERIFY(!menu->isVisible());

    load("10001");
    QCOMPARE(testing::current_row(*window_), -1);
    window_->show_album_menu();
    QVERIFY(!menu->isVisible());

    testing::select_row(*window_, 1);
    const QPoint on_row = testing::row_rect(*window_, 1).center();
    // A mouse context-menu event at the row's centre, with the global position mapped from the
    // viewport as a real click would give.
    QContextMenuEvent right_click(QContextMenuEvent::Mouse, on_row,
                                  list->viewport()->mapToGlobal(on_row));
    QApplication::sendEvent(list->viewport(), &right_click);
    QVERIFY(menu->isVisible());
    menu->hide();

    // Below the last row there is no item to click.
    const QPoint below(5, list->viewport()->height() - 2);
    QContextMenuEvent below_rows(QContextMenuEvent::Mouse, below,
                                 list->viewport()->mapToGlobal(below));
    QApplication::sendEvent(list->viewport(), &below_rows);
    QVERIFY(!menu->isVisible());
  }

  void browser_opens_the_album_page_and_the_update_link() {
    load("10001");
    testing::select_row(*window_, 2);
    const QString album_id = testing::cell_text(*window_, 2, 3);
    const QString page = "http://" + QString::fromStdString(service_.hosts().album_page_host) +
                         "/portal/albumMain.shtml#uin=";

    // actions()[1] opens the album page: the page host, then the number, then the album ID from
    // column 3 of the current row.
    window_->album_menu()->actions()[1]->trigger();
    QCOMPARE(desktop_->opened_urls.size(), 1);
    QCOMPARE(desktop_->opened_urls.back(), page + "10001&albumid=" + album_id);
    // The hidden link 超级链接框1 keeps the last address opened.
    QCOMPARE(window_->超级链接框1->address(), desktop_->opened_urls.back());
    QVERIFY(window_->超级链接框1->isHidden());

    // After a failed load: the new number with an album ID of the old list.
    load(sim::kNoRouteQq);
    // After the failed load the number is the new one while the album ID still comes from the old
    // rows.
    window_->album_menu()->actions()[1]->trigger();
    QCOMPARE(desktop_->opened_urls.back(), page + sim::kNoRouteQq + "&albumid=" + album_id);

    QTest::mouseClick(window_->超级链接框2, Qt::LeftButton);
    // Three opens in all: two album pages and the update link, whose address is the link's own.
    QCOMPARE(desktop_->opened_urls.size(), 3);
    QVERIFY(desktop_->opened_urls.back().startsWith("http"));
    QCOMPARE(desktop_->opened_urls.back(), window_->超级链接框2->address());
  }

  // Answers the fake folder dialog gives back. A doubled root collapses to one separator; a
  // relative path or a name with ? leaves the box as it was, as a cancel does.
  void folder_chooser_data() {
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QString>("stored");  // "" means the box keeps its folder
    const QString sep = QDir::separator();
    const QString folder = QDir::toNativeSeparators(QDir::tempPath() + "/qqalbum photos");
    QTest::newRow("a folder") << folder << folder + sep;
    QTest::newRow("a folder with a trailing separator") << folder + "/" << folder + sep;
    QTest::newRow("cancel") << QString() << QString();
    QTest::newRow("the root") << QString("/") << QDir::toNativeSeparators("/");
    QTest::newRow("the root, spelt twice") << QString("//") << QDir::toNativeSeparators("/");
    QTest::newRow("a name with ?") << QDir::tempPath() + "/a?b" << QString();
    QTest::newRow("a relative path") << QString("relative/dir") << QString();
  }

  void folder_chooser() {
    QFETCH(QString, picked);
    QFETCH(QString, stored);
    const QString before = window_->编辑框_保存路径->text();
    desktop_->folder_answers = {picked};
    // The dialog must be asked for exactly once, under the save-folder title.
    QTest::mouseClick(window_->按钮_选择目录, Qt::LeftButton);
    QCOMPARE(desktop_->dialog_titles, QStringList{utf8(testing::kSaveFolderTitle)});
    QCOMPARE(window_->编辑框_保存路径->text(), stored.isEmpty() ? before : stored);
  }

  void trailing_separator_and_photo_total_rules() {
    const QString sep = QDir::separator();
    const struct {
      const char* path;
      QString expected;
    } paths[] = {{"/opt/qqalbum", "/opt/qqalbum" + sep},
                 {"/opt/qqalbum//", "/opt/qqalbum" + sep},
                 {"/", sep},
                 {"", sep}};
    for (const auto& c : paths) {
      QCOMPARE(with_one_trailing_separator(c.path), QDir::toNativeSeparators(c.expected));
    }

    const struct {
      const char* text;
      int total;
    } totals[] = {{"12", 12},
                  {"12abc", 12},
                  {"007", 7},
                  {" 5", 5},
                  {"+5", 5},
                  {"3.9", 3},
                  {"-2.5", -2},
                  {"abc", 0},
                  {"", 0},
                  {".5", 0},
                  {"99999999999", INT_MAX},
                  {"-99999999999", INT_MIN}};
    for (const auto& c : totals) {
      QCOMPARE(photo_total_from_text(c.text), c.total);
    }
  }

  void first_save_folder_is_the_program_folder_when_writable() {
    const QString sep = QDir::separator();
    testing::TempDir writable;
    const QString program_dir = QString::fromStdString(writable.path().string());
    testing::TempDir home_dir;
    // The home is moved so the Pictures fallback is looked up, and made, under a temporary folder.
    const ScopedHome home(QString::fromStdString(home_dir.path().string()));
    QCOMPARE(first_save_folder(program_dir), QDir::toNativeSeparators(program_dir) + sep);
    QVERIFY(QDir(program_dir)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                .isEmpty());  // the probe leaves nothing behind

    // A folder no file can be made in: below a regular file.
    QVERIFY(testing::write_file_bytes(writable.path() / "a-file", "x"));
    // No folder can exist below a regular file, so this program folder is unwritable and the
    // choice falls to Pictures.
    const QString unwritable = program_dir + "/a-file/bin";
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QVERIFY(!pictures.isEmpty());
    QCOMPARE(first_save_folder(unwritable), QDir::toNativeSeparators(pictures) + sep);
  }

  void installed_program_folders_are_told_from_run_in_place_ones() {
    const QString home = "/home/ann";
    // The home is passed in, so results do not depend on the real environment. Paths are cleaned
    // first and prefixes match whole folders only, so /usr2 and /optical do not count; empty and
    // relative folders count as installed, and .local counts only under the given home.
    const struct {
      const char* folder;
      bool installed;
    } cases[] = {
        {"/usr/bin", true},
        {"/usr/local/bin", true},
        {"/usr", true},
        {"/bin", true},
        {"/sbin", true},
        {"/lib/x86_64-linux-gnu", true},
        {"/opt/qqalbum", true},
        {"/snap/qqalbum/12/bin", true},
        {"/nix/store/abc-qqalbum/bin", true},
        {"/", true},
        {"", true},
        {"relative/build", true},
        {"/home/ann/.local/bin", true},
        {"/home/ann/.local", true},
        {"/usr/bin/../../home/ann/qqalbum/build/app", false},  // cleaned before it is judged
        {"/home/ann/qqalbum/build/app", false},
        {"/home/ann/.localised/app", false},  // a prefix counts only as whole folders
        {"/usr2/app", false},
        {"/optical/qqalbum", false},
        {"/tmp/qqalbum-1.0", false},
        {"/home/bob/.local/bin", false},  // somebody else's home: not this user's prefix
        {"/media/stick/qqalbum", false},
    };
    for (const auto& c : cases) {
      QVERIFY2(is_installed_program_folder(c.folder, home) == c.installed, c.folder);
    }
    QVERIFY(!is_installed_program_folder("/home/ann/.local/bin", ""));  // no home: no prefix
  }

  void first_save_folder_choice_takes_the_first_usable_folder() {
    const struct {
      const char* program_dir;
      bool writable;
      const char* pictures;
      const char* home;
      const char* chosen;
    } cases[] = {
        // Run in place from a build or an unpacked folder the user can write.
        {"/home/ann/qqalbum/build/app", true, "/home/ann/Pictures", "/home/ann",
         "/home/ann/qqalbum/build/app/"},
        {"/tmp/qqalbum-1.0/", true, "/home/ann/Pictures", "/home/ann", "/tmp/qqalbum-1.0/"},
        // Not writable: the Pictures folder.
        {"/media/cdrom/qqalbum", false, "/home/ann/Pictures", "/home/ann", "/home/ann/Pictures/"},
        // Installed, writable or not (root can write /usr/bin): the Pictures folder.
        {"/usr/bin", false, "/home/ann/Pictures", "/home/ann", "/home/ann/Pictures/"},
        {"/usr/bin", true, "/root/Pictures", "/root", "/root/Pictures/"},
        {"/opt/qqalbum/bin", true, "/home/ann/Pictures", "/home/ann", "/home/ann/Pictures/"},
        {"/home/ann/.local/bin", true, "/home/ann/Pictures", "/home/ann", "/home/ann/Pictures/"},
        // No Pictures folder to be had: the home folder.
        {"/usr/bin", true, "", "/home/ann", "/home/ann/"},
        {"/home/ann/qqalbum/build/app", false, "", "/home/ann", "/home/ann/"},
        // Nothing else: the program folder all the same.
        {"/usr/bin", false, "", "", "/usr/bin/"},
        // The home itself as a folder given with its separator keeps one.
        {"/usr/bin", false, "", "/", "/"},
    };
    for (const auto& c : cases) {
      QCOMPARE(first_save_folder_choice(c.program_dir, c.writable, c.pictures, c.home),
               QDir::toNativeSeparators(c.chosen));
    }
  }

  void an_installed_window_offers_the_pictures_folder_made_on_first_use() {
    testing::TempDir home_dir;
    const QString home_path = QString::fromStdString(home_dir.path().string());
    const ScopedHome home(home_path);
    // Pictures under a fresh home does not exist yet; a window whose program folder is /usr/bin,
    // an installed one, must pick it and create it.
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QVERIFY(pictures.startsWith(home_path));
    QVERIFY(!QFileInfo::exists(pictures));

    testing::FakeDesktopServices desktop;
    desktop.program_dir = "/usr/bin";
    MainWindow installed(service_.hosts(), desktop);
    QCOMPARE(installed.编辑框_保存路径->text(), QDir::toNativeSeparators(pictures) + "/");
    QVERIFY(QFileInfo(pictures).isDir());

    // Where no Pictures folder can be made, the home folder.
    QVERIFY(QDir(pictures).removeRecursively());
    // A regular file named Pictures stops the folder being made, so the second window falls back
    // to the home.
    QVERIFY(testing::write_file_bytes(home_dir.path() / "Pictures", "not a folder"));
    MainWindow without_pictures(service_.hosts(), desktop);
    QCOMPARE(without_pictures.编辑框_保存路径->text(), QDir::toNativeSeparators(home_path) + "/");
  }

  // Without a current row, both the start button and the menu download do nothing: no request and
  // no status.
  void start_reads_the_selected_row_and_the_settings() {
    // No selected row: nothing at all.
    window_->按钮2->click();
    window_->on_download_menu();
    QVERIFY(service_.requests().empty());
    QVERIFY(status().isEmpty());

    load("10001");

    // The row's privacy kind travels with the job; the menu works while 按钮2 is disabled.
    testing::select_row(*window_, 1);
    window_->按钮2->setEnabled(false);
    // actions()[0] is the download item and works with 按钮2 disabled; row 1's privacy kind makes
    // the job fail at once with the encrypted-album message.
    window_->album_menu()->actions()[0]->trigger();
    QCOMPARE(status(), utf8("错误：相册图片下载失败!!该相册是加密的"));

    // The save folder comes from its box; the message box is the window's.
    window_->按钮2->setEnabled(true);
    testing::select_row(*window_, 0);
    // A save folder that does not exist makes the start show a message box through the desktop
    // services: its text first, its caption second.
    window_->编辑框_保存路径->setText(QDir::tempPath() + "/qqalbum-no-such-folder/");
    window_->按钮2->click();
    QCOMPARE(desktop_->message_boxes.size(), 1);
    QCOMPARE(desktop_->message_boxes[0].first, utf8("图片保存路径不存在，请重新选择!"));
    QCOMPARE(desktop_->message_boxes[0].second, utf8("友情提示"));
  }

  void stop_raises_the_shared_flag() {
    QVERIFY(!window_->stop_requested());
    // on_stop_clicked sets the shared stop_requested to 1, and the window's accessors read and
    // write that same flag.
    window_->on_stop_clicked();
    QCOMPARE(stop_requested, 1);
    QVERIFY(window_->stop_requested());
    window_->set_stop_requested(false);
    QCOMPARE(stop_requested, 0);
  }

  void window_stays_live_and_enter_nests_while_a_request_stalls() {
    const std::vector<AlbumRow> sample = expected_rows(sim::kSampleQq);
    const std::vector<AlbumRow> utf8_rows = expected_rows(sim::kUtf8Qq);
    service_.clear_requests();
    sim::Fault stall;
    stall.stall_ms = 1500;
    // The list request for 10001 stalls 1.5 s; at tick 3, inside that wait, Enter on 10002 runs a
    // whole nested load that finishes first.
    service_.set_fault("/10001/16", stall);

    QString nested_status;
    int nested_rows = -1;
    Ticker ticker([&](int tick) {
      if (tick != 3) return;
      window_->编辑框2->setText("10002");
      QTest::keyClick(window_->编辑框2, Qt::Key_Return);
      nested_status = status();
      nested_rows = testing::row_count(*window_);
    });
    window_->编辑框2->setText("10001");
    QTest::keyClick(window_->编辑框2, Qt::Key_Return);

    QVERIFY(ticker.ticks() >= 3);
    QCOMPARE(nested_rows, static_cast<int>(utf8_rows.size()));
    QCOMPARE(nested_status, loaded_text(nested_rows));
    // The outer load reached the list last, so its rows are shown.
    verify_rows(sample);
    QCOMPARE(status(), loaded_text(static_cast<int>(sample.size())));
    // The outer load completed last and shows its rows, while current_qq keeps 10002 from the
    // nested load.
    QCOMPARE(current_qq, std::string("10002"));
  }

  void closing_during_a_stalled_load_ends_it_at_once() {
    sim::Fault stall;
    stall.stall_ms = 5000;
    service_.set_fault("/GetRoute", stall);

    int ticks_at_close = -1;
    // Closing at tick 3 shuts the event pump, so the load's wait returns at once and no later tick
    // runs.
    Ticker ticker([&](int tick) {
      if (tick == 3) {
        ticks_at_close = tick;
        window_->close();
      }
    });
    load("10001");

    // The wait gave up when the window closed: no event ran after that.
    QCOMPARE(ticker.ticks(), ticks_at_close);
    QVERIFY(window_->is_closing());
    QVERIFY(pump_->is_shut_down());
    QVERIFY(window_->isHidden());
    QCOMPARE(status(), utf8(testing::kLoadStopped));  // the list shown stays
    QVERIFY(window_->按钮_确定->isEnabled());
    QVERIFY(window_->stop_requested());  // a running download stops too
    // The shared flag is back at 0 once the load has ended, while stop_requested() still reports
    // true after the close.
    QCOMPARE(stop_requested, 0);
  }

  void closing_during_a_stalled_download_ends_it_at_once() {
    load("10001");
    testing::TempDir folder;
    window_->编辑框_保存路径->setText(QString::fromStdString(folder.folder_text()));
    testing::select_row(*window_, 0);
    sim::Fault stall;
    stall.stall_ms = 5000;
    // The photo fetch stalls 5 s; at tick 3 the download must be running, with stop on and start
    // off, and the close ends it with the failure status and both buttons reset.
    service_.set_fault("/http_staload.cgi", stall);

    int ticks_at_close = -1;
    bool running_at_close = false;
    Ticker ticker([&](int tick) {
      if (tick == 3) {
        ticks_at_close = tick;
        running_at_close = window_->按钮1->isEnabled() && !window_->按钮2->isEnabled();
        window_->close();
      }
    });
    window_->按钮2->click();

    QVERIFY(running_at_close);
    QCOMPARE(ticker.ticks(), ticks_at_close);
    QCOMPARE(status(), utf8("错误：相册图片下载失败!!"));
    QVERIFY(window_->按钮2->isEnabled());
    QVERIFY(!window_->按钮1->isEnabled());
  }

  // Stops the service after every test has run.
  void cleanupTestCase() { service_.stop(); }
};

// QTEST_MAIN makes the QApplication before the test object, so the service and the windows are all
// made inside it.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
