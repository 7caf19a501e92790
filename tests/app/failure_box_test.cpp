// The box at the end of an account download with failures: one line per cause with its
// count, each cause's first failures behind the details button, and a height that stays
// within the screen however many failures there were (offscreen).

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>
#include <string>

#include "app/account_run.h"
#include "app/desktop_services.h"
#include "app/failure_box.h"
#include "app/main_window.h"
#include "download/account_download.h"

using namespace qqalbum;

namespace {

// The height a box may take on a 1024x768 screen: less a 32-pixel panel and the window
// frame the system box leaves out.
constexpr int kHeightOn768 = 768 - 32 - 48;

PhotoEnd failed(const std::string& name, FailureKind kind) {
  PhotoEnd end;
  end.status = PhotoStatus::failed;
  end.name = name;
  end.id = name;
  end.reason = "detail";
  end.kind = kind;
  return end;
}

// 1,000 failures after a full disk: 986 photos the disk could not take, 10 timed out, 3
// without a kind, one album whose photo list could not be had.
AccountTally full_disk_tally() {
  AccountTally tally;
  tally.album_started(0, "A", "旅行", 999);
  for (int i = 0; i < 986; ++i)
    tally.photo(0, failed("p" + std::to_string(i), FailureKind::disk_full));
  for (int i = 0; i < 10; ++i)
    tally.photo(0, failed("t" + std::to_string(i), FailureKind::timed_out));
  for (int i = 0; i < 3; ++i) tally.photo(0, failed("o" + std::to_string(i), FailureKind::none));
  tally.album_failed("B", "家人", "no photo list came", FailureKind::list_failed);
  return tally;
}

PhotoEnd saved(const std::string& name) {
  PhotoEnd end;
  end.status = PhotoStatus::saved;
  end.name = name;
  end.id = name;
  return end;
}

QStringList lines_of(const std::string& text) {
  return QString::fromStdString(text).split('\n');
}

}  // namespace

class FailureBoxTest : public QObject {
  Q_OBJECT

 private slots:
  // The end text and the box count the photos the lists named but the run never
  // started, and say why: the disk filled, or Stop.
  void photos_never_started_are_counted_and_explained() {
    const auto outcome = [](bool stopped, bool disk_full, int failed, int not_tried) {
      AccountOutcome made;
      made.interrupted = stopped;
      if (disk_full) made.disk_full = DiskFull{"/media/card/10001/旅行", 0};
      made.photos.saved = 15;
      made.photos.failed = failed;
      made.photos.not_tried = not_tried;
      made.skipped_albums = 2;
      return made;
    };
    const struct {
      const char* name;
      AccountOutcome outcome;
      const char* end_text;
    } cases[] = {
        {"the disk filled", outcome(false, true, 4, 981),
         "错误：磁盘已满，下载已中止!!  已保存 15 张  已有 0 张  失败 4 张  未下载 981 张  "
         "跳过 2 个相册"},
        {"stopped", outcome(true, false, 0, 300),
         "已停止下载!! 已保存 15 张  已有 0 张  失败 0 张  未下载 300 张  跳过 2 个相册"},
        {"stopped after the last photo", outcome(true, false, 0, 0),
         "已停止下载!! 已保存 15 张  已有 0 张  失败 0 张  跳过 2 个相册"},
        {"failures, every photo tried", outcome(false, false, 4, 0),
         "全部相册下载结束，有 4 张照片失败  已保存 15 张  已有 0 张  跳过 2 个相册"},
    };
    for (const auto& c : cases) {
      QCOMPARE(QString::fromStdString(account_end_text(c.outcome)), QString::fromUtf8(c.end_text));
    }

    // The window counts also the photos the album list claimed for albums never begun.
    AccountTally tally;
    tally.albums_listed({{"A", 50}, {"B", 50}, {"C", 40}});
    tally.album_started(0, "A", "旅行", 50);
    for (int i = 0; i < 15; ++i) tally.photo(0, saved("s" + std::to_string(i)));
    for (int i = 0; i < 4; ++i)
      tally.photo(0, failed("f" + std::to_string(i), FailureKind::disk_full));
    QCOMPARE(outcome_with_every_photo(outcome(false, true, 4, 31), tally).photos.not_tried, 121);
    QCOMPARE(outcome_with_every_photo(outcome(false, true, 4, 200), tally).photos.not_tried, 200);

    // The box says it beside the causes, before the note.
    const QStringList full =
        lines_of(failure_box_texts(full_disk_tally(), &cases[0].outcome).summary);
    QVERIFY(full.contains(
        QString::fromUtf8("另有 981 张照片未下载：磁盘已满，之后的照片没有开始下载")));
    const QStringList every_one_tried =
        lines_of(failure_box_texts(full_disk_tally(), &cases[3].outcome).summary);
    QCOMPARE(every_one_tried, lines_of(failure_box_texts(full_disk_tally()).summary));
  }

  // Most failures first; each cause once, with its count in photos or albums.
  void one_line_per_cause_with_its_count() {
    const FailureBoxTexts texts = failure_box_texts(full_disk_tally());
    const QStringList summary = lines_of(texts.summary);
    QCOMPARE(summary.size(), 7);
    QCOMPARE(summary[0], QString::fromUtf8("有 1 个相册和 999 张照片下载失败，原因如下："));
    QCOMPARE(summary[1], QString::fromUtf8("磁盘空间不足：986 张"));
    QVERIFY2(summary[2].endsWith(QString::fromUtf8("：10 张")), qPrintable(summary[2]));
    QVERIFY2(summary[3].endsWith(QString::fromUtf8("：3 张")), qPrintable(summary[3]));
    QVERIFY2(summary[4].endsWith(QString::fromUtf8("：1 个相册")), qPrintable(summary[4]));
    QVERIFY(summary[5].isEmpty());
    QVERIFY2(summary[6].contains(QString::number(AccountTally::kFailuresKeptPerCause)),
             qPrintable(summary[6]));

    // The details: each cause's first failures, then how many of it were left out.
    const QStringList details = lines_of(texts.details);
    const int kept = AccountTally::kFailuresKeptPerCause;
    QCOMPARE(details.size(), (kept + 1) + 1 + kept + 1 + 3 + 1 + 1);
    QVERIFY2(details[0].startsWith(QString::fromUtf8("相册「旅行」 照片「p0」：")),
             qPrintable(details[0]));
    QCOMPARE(details[kept], QString::fromUtf8("……另有 976 个未列出"));
    QVERIFY2(details.last().startsWith(QString::fromUtf8("相册「家人」：")),
             qPrintable(details.last()));
  }

  // More causes than the box lists: the last line sums the rest, and the box keeps its
  // line count.
  void causes_past_the_listed_ones_are_summed() {
    AccountTally tally;
    tally.album_started(0, "A", "a", 100);
    const FailureKind kinds[] = {
        FailureKind::disk_full,      FailureKind::read_only,     FailureKind::out_of_descriptors,
        FailureKind::http_status,    FailureKind::timed_out,     FailureKind::connection_refused,
        FailureKind::host_not_found, FailureKind::tls_untrusted, FailureKind::tls_failed,
        FailureKind::not_a_photo,
    };
    int count = 20;
    for (const FailureKind kind : kinds) {
      for (int i = 0; i < count; ++i) tally.photo(0, failed("p", kind));
      --count;  // 20, 19, ... 11: the order of the lines is known
    }
    const QStringList summary = lines_of(failure_box_texts(tally).summary);
    QCOMPARE(summary.size(), 1 + kCauseLinesShown + 2);
    QCOMPARE(summary[1], QString::fromUtf8("磁盘空间不足：20 张"));
    // The causes of 13, 12 and 11 photos, in one line.
    QCOMPARE(summary[kCauseLinesShown], QString::fromUtf8("其他原因：36 张"));
  }

  // The window's information box (a missing save folder, a failed album) reads Chinese
  // through to its one button, as the failure box does; Qt's own text would be "OK".
  void the_message_box_has_the_window_s_button() {
    QWidget owner;
    const auto box = make_message_box(&owner, QString::fromUtf8("图片保存路径不存在，请重新选择!"),
                                      QString::fromUtf8("友情提示"));
    QCOMPARE(box->windowTitle(), QString::fromUtf8("友情提示"));
    QCOMPARE(box->text(), QString::fromUtf8("图片保存路径不存在，请重新选择!"));
    QCOMPARE(box->icon(), QMessageBox::Information);
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->buttons().first()->text(), QString::fromUtf8("确定"));
  }

  void box_stays_within_its_height_data() {
    QTest::addColumn<int>("max_height");
    QTest::newRow("768-pixel screen") << kHeightOn768;
    QTest::newRow("a low screen") << 300;
  }

  // With its details shown or not, the box stays within the height it was given; the
  // details scroll, and the box is narrower than the window.
  void box_stays_within_its_height() {
    QFETCH(int, max_height);
    const FailureBoxTexts texts = failure_box_texts(full_disk_tally());
    QWidget owner;  // in the window's font
    QFont font = owner.font();
    font.setPixelSize(11);
    owner.setFont(font);
    FailureBox box(QString::fromStdString(texts.summary), QString::fromStdString(texts.details),
                   QString::fromUtf8("友情提示"), max_height, &owner);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QVERIFY(!box.details()->isVisible());
    QVERIFY2(box.height() <= max_height, qPrintable(QString::number(box.height())));
    QVERIFY(box.width() <= 541);
    QCOMPARE(box.details_button()->text(), QString::fromUtf8("显示详细信息"));

    box.details_button()->click();
    QVERIFY(box.details()->isVisible());
    QCOMPARE(box.details_button()->text(), QString::fromUtf8("隐藏详细信息"));
    QTRY_VERIFY(box.details()->verticalScrollBar()->maximum() > 0);
    QVERIFY2(box.height() <= max_height, qPrintable(QString::number(box.height())));
    QVERIFY(box.summary()->isVisible());
    QVERIFY(box.ok_button()->isVisible());

    box.details_button()->click();
    QVERIFY(!box.details()->isVisible());
    box.ok_button()->click();
    QVERIFY(!box.isVisible());
  }
};

QTEST_MAIN(FailureBoxTest)
#include "failure_box_test.moc"
