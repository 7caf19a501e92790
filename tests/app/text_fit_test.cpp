// Every caption and status text of the fixed window fits the control that shows it,
// measured with the fonts this machine has (offscreen).

#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QtTest>
#include <memory>
#include <string>
#include <utility>

#include "app/hyperlink_label.h"
#include "app/main_window.h"
#include "app/window_texts.h"
#include "download/account_download.h"
#include "download/download_texts.h"
#include "download/failure_texts.h"
#include "tests/app/window_under_test.h"
#include "tools/album_service/album_service.h"

using namespace qqalbum;

namespace {

// Builds a check's failure message from the text's measured advance and line height, the font's
// pixel size from QFontInfo and the room's size, so a failing run shows how far the text
// overflowed.
QString describe(const QString& what, const QRect& room, const QFont& font, const QString& text) {
  const QFontMetrics metrics(font);
  return QStringLiteral("%1 \"%2\": text %3x%4 at %5 px, room %6x%7")
      .arg(what, text)
      .arg(metrics.horizontalAdvance(text))
      .arg(metrics.height())
      .arg(QFontInfo(font).pixelSize())
      .arg(room.width())
      .arg(room.height());
}

// Whether `text` in `font` fits `room` whole: its advance across, a line's height down.
bool fits(const QRect& room, const QFont& font, const QString& text) {
  // Text that would need wrapping counts as not fitting: an advance of 121 px in a room 120 px
  // wide fails even when the room is tall enough for two lines.
  const QFontMetrics metrics(font);
  return metrics.horizontalAdvance(text) <= room.width() && metrics.height() <= room.height();
}

}  // namespace

// Each test slot gets a fresh window from init, and cleanup drops it. The album service is started
// once in initTestCase and serves every slot. The slots measure the window's controls with the
// fonts this machine has.
class TextFitTest : public QObject {
  Q_OBJECT

 private:
  // Started before any window is made, because init hands its hosts to each new window.
  sim::AlbumService service_;
  std::unique_ptr<testing::WindowUnderTest> under_test_;
  // Points into under_test_, so it is valid only between init and cleanup.
  MainWindow* window_ = nullptr;

  void verify_fits(const QString& what, const QRect& room, const QFont& font, const QString& text) {
    QVERIFY2(fits(room, font, text), qPrintable(describe(what, room, font, text)));
  }

 private slots:
  void initTestCase() { QVERIFY(service_.start()); }
  void init() {
    // The window is rebuilt for each slot, so a text or tool tip one slot sets on the status pane
    // does not carry into the next.
    under_test_ = std::make_unique<testing::WindowUnderTest>(service_.hosts());
    window_ = &under_test_->window();
  }
  // Dropping the window here, before the next init, keeps only one window and one installed pump
  // alive at a time.
  void cleanup() { under_test_.reset(); }
  void cleanupTestCase() { service_.stop(); }

  // The hyperlink label is cast to QLabel so it can share the loop. The room is contentsRect,
  // which leaves out the label's margins and frame. The non-empty check matters because an empty
  // caption has zero advance and would pass.
  void captions_fit_their_labels() {
    MainWindow& w = *window_;
    for (QLabel* label :
         {w.标签2, w.标签3, w.标签1, static_cast<QLabel*>(w.超级链接框2), w.credit_pane()}) {
      QVERIFY(!label->text().isEmpty());
      verify_fits(label->objectName(), label->contentsRect(), label->font(), label->text());
    }
  }

  // Each button's room is the style's contents rectangle, not the widget's whole geometry, so
  // bevels and the radio indicator are left out. The option is filled from the button and given
  // its text, so the style computes the rectangle it draws into.
  void buttons_and_radio_buttons_fit() {
    MainWindow& w = *window_;
    const std::pair<QAbstractButton*, QStyle::SubElement> buttons[] = {
        {w.按钮_确定, QStyle::SE_PushButtonContents},
        {w.按钮_选择目录, QStyle::SE_PushButtonContents},
        {w.按钮2, QStyle::SE_PushButtonContents},
        {w.按钮1, QStyle::SE_PushButtonContents},
        {w.单选框_照片名字, QStyle::SE_RadioButtonContents},
        {w.单选框_照片ID, QStyle::SE_RadioButtonContents},
    };
    for (const auto& [button, contents] : buttons) {
      QStyleOptionButton option;
      option.initFrom(button);
      option.text = button->text();
      const QRect room = button->style()->subElementRect(contents, &option, button);
      verify_fits(button->objectName(), room, button->font(), button->text());
    }
  }

  // The title of "下载设置" sits above the save-path row, clear of every control in
  // the frame.
  void group_title_is_clear_of_the_controls_below_it() {
    QGroupBox* group = window_->分组框4;
    QStyleOptionGroupBox option;
    option.initFrom(group);
    option.text = group->title();
    option.lineWidth = 1;
    option.midLineWidth = 0;
    option.textAlignment = group->alignment();
    // The option mirrors what a painted group box passes: a one-pixel frame with both the frame
    // and label sub-controls, so subControlRect returns the title's rectangle as drawn.
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect title = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                       QStyle::SC_GroupBoxLabel, group);
    verify_fits(group->objectName(), title, group->font(), group->title());
    const QFontMetrics metrics(group->font());
    // The box starts at the title rectangle's corner but takes the text's own size, so the check
    // covers where the letters are rather than any wider label area the style reserves.
    const QRect text_box(title.topLeft(),
                         QSize(metrics.horizontalAdvance(group->title()), metrics.height()));
    // Only direct children are checked, since their geometry is in the group's coordinates like
    // the title rectangle. Hidden children are skipped because they draw nothing.
    for (QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (child->isHidden()) continue;
      QVERIFY2(!text_box.intersects(child->geometry()),
               qPrintable(QStringLiteral("title %1,%2 %3x%4 under %5")
                              .arg(text_box.x())
                              .arg(text_box.y())
                              .arg(text_box.width())
                              .arg(text_box.height())
                              .arg(child->objectName())));
    }
  }

  // The status pane shows each status text whole, drawn smaller when long; the
  // longest ones are cut only across, never at the top or bottom, with a tool tip.
  void status_texts_fit_the_status_pane() {
    QLabel* pane = window_->status_pane();
    // The list gives each text its longest counts, such as 9999 albums and 99999 of 99999 photos,
    // next to every fixed status text, so each width the pane must hold is tried.
    const std::string texts[] = {
        kLoadingText,
        loaded_text(9999),
        album_list_refused_text(failure_cause_text(FailureKind::list_too_long)),
        progress_text(99999, 99999),
        kDownloadDoneText,
        kDownloadStoppedText,
        kDownloadFailedText,
        kPasswordAlbumText,
        kOwnerOnlyAlbumText,
        kAccountListFailedText,
        kAccountEngineFailedText,
        account_progress_text(3, 12, 120, 480, 118, 2),
        account_done_text(480, 12, 3, 1),
        account_ended_text(480, 12, 3, 2, 1),
        account_stopped_text(120, 12, 3, 1),
        album_list_refused_text(album_load_failure_cause(AlbumLoadFailure::no_album_server, 0)),
        album_list_refused_text(album_load_failure_cause(AlbumLoadFailure::no_album_server, 503)),
        album_list_refused_text(album_load_failure_cause(AlbumLoadFailure::list_empty, 503)),
        kLoadStoppedText,
    };
    for (const std::string& text : texts) {
      window_->set_status_text(text);
      const QString shown = pane->text();
      const QFontMetrics metrics(pane->font());
      const QRect room = pane->contentsRect();
      // Every text must fit in height. Width may overflow only when the pane's tool tip holds
      // exactly the text shown.
      QVERIFY2(metrics.height() <= room.height(),
               qPrintable(describe("status", room, pane->font(), shown)));
      const bool whole = metrics.horizontalAdvance(shown) <= room.width();
      QVERIFY2(whole || pane->toolTip() == shown,
               qPrintable(describe("status", room, pane->font(), shown)));
    }
  }

  // The end of an account download is shown whole, never cut, at any count and for
  // every way a run ends: a shorter form where the whole one does not fit, with the
  // whole text in the tool tip.
  void account_end_texts_are_never_cut() {
    QLabel* pane = window_->status_pane();
    // An eight-digit count. Each outcome sets its counts to this or to zero, so the six outcomes
    // pair the longest numbers with a stopped run, a full disk and failed photos or albums, beside
    // the all-zero and single-failed-album cases.
    constexpr int kBig = 99999999;
    const auto outcome = [](bool stopped, bool disk_full, int failed, int failed_albums,
                            int not_tried) {
      AccountOutcome made;
      made.interrupted = stopped;
      if (disk_full) made.disk_full = DiskFull{};
      made.photos = {kBig, kBig, failed, not_tried, 0};
      made.failed_albums = failed_albums;
      made.skipped_albums = kBig;
      return made;
    };
    const AccountOutcome outcomes[] = {
        outcome(true, false, kBig, 0, kBig),  outcome(false, true, kBig, 0, kBig),
        outcome(false, false, kBig, kBig, 0), outcome(false, false, 0, 0, 0),
        outcome(false, false, 0, 1, 0),       outcome(true, false, 0, 0, 0),
    };
    for (const AccountOutcome& ended : outcomes) {
      const std::string whole = account_end_text(ended, EndTextForm::whole);
      // The window gets three forms, from whole to shortest, and shows one of them. The checks
      // require that what is shown fits across and is either the whole text or has the whole text
      // as its tool tip.
      window_->show_status_forms({whole, account_end_text(ended, EndTextForm::without_zeros),
                                  account_end_text(ended, EndTextForm::shortest)});
      const QString shown = pane->text();
      const QString what = describe("end", pane->contentsRect(), pane->font(), shown);
      const QFontMetrics metrics(pane->font());
      QVERIFY2(metrics.horizontalAdvance(shown) <= pane->contentsRect().width(), qPrintable(what));
      QVERIFY2(shown == QString::fromStdString(whole) ||
                   pane->toolTip() == QString::fromStdString(whole),
               qPrintable(what));
      // The counts that tell what happened are in every form.
      if (ended.photos.failed > 0) QVERIFY2(shown.contains("99999999"), qPrintable(what));
    }
  }

  // The account download's progress line is shown whole at any count, its failure count
  // always in it; the whole line with the album part while that fits.
  void account_progress_line_fits_at_any_count() {
    QLabel* pane = window_->status_pane();
    // Each case holds the counts passed to show_account_progress_line and whether the album part
    // must survive. The first case is a short line where everything fits; the fourth puts the
    // largest value into every count.
    const struct {
      int album, albums, done, known, saved, failed;
      bool album_part;  // whether the album part must be shown
    } cases[] = {
        {3, 12, 120, 480, 118, 2, true},
        {3, 3, 1000, 1000, 999, 1, false},
        {3, 3, 4494, 10101, 4494, 0, false},
        {100000, 100000, 99999999, 99999999, 99999999, 99999999, false},
        {1, 1, 12345678, 99999999, 0, 12345678, false},
    };
    for (const auto& c : cases) {
      window_->show_account_progress_line(c.album, c.albums, c.done, c.known, c.saved, c.failed);
      const QString shown = pane->text();
      const QString what = describe("progress", pane->contentsRect(), pane->font(), shown);
      const QFontMetrics metrics(pane->font());
      QVERIFY2(metrics.horizontalAdvance(shown) <= pane->contentsRect().width(), qPrintable(what));
      QVERIFY2(metrics.height() <= pane->contentsRect().height(), qPrintable(what));
      // Whatever form is shown must contain the failure count and the done/known pair literally.
      // For example, the second case must contain "失败 1 张" and "1000/1000".
      QVERIFY2(shown.contains(QStringLiteral("失败 %1 张").arg(c.failed)), qPrintable(what));
      QVERIFY2(shown.contains(QStringLiteral("%1/%2").arg(c.done).arg(c.known)), qPrintable(what));
      // The album part is required only in the first case; in the others it may be dropped to make
      // room.
      if (c.album_part) {
        QVERIFY2(shown.contains(QStringLiteral("第 %1/%2 个相册").arg(c.album).arg(c.albums)),
                 qPrintable(what));
      }
    }
  }
};

// QTEST_MAIN supplies main, which creates the application object the widgets need and runs each
// private slot with init and cleanup around it.
QTEST_MAIN(TextFitTest)
#include "text_fit_test.moc"
