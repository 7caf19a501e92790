// qqalbum-screenshot [--account-download | --failure-box] FILE: the window against an
// in-process local album service, with the sample account loaded and its first album
// selected, saved as a picture. With --account-download the picture is taken while
// "下载全部相册" runs into a temporary folder: its second album is held back by the
// service, so the status line and the progress bar stand at 5 of 7 photos. With
// --failure-box it shows the end of an account download on a full disk: the end text,
// and the failure box over the window with its details shown. The save folder shown is
// a neutral one, never a path of the machine the picture is made on.

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/account_run.h"
#include "app/album_list_model.h"
#include "app/application.h"
#include "app/failure_box.h"
#include "app/main_window.h"
#include "app/window_texts.h"
#include "tools/album_service/album_service.h"

namespace {

// The save folder the pictures show.
constexpr const char* kShownSaveFolder = "/home/user/Pictures/";

// The failures an account download of the sample account's two public albums leaves
// when the disk fills up after the first photos: every later photo fails for the disk.
qqalbum::AccountTally full_disk_tally() {
  qqalbum::AccountTally tally;
  tally.albums_listed({{"V13Rf0a12bcD", 1000}, {"V13Rf0a12bcG", 420}});
  tally.album_started(0, "V13Rf0a12bcD", "风景", 1000);
  tally.album_started(1, "V13Rf0a12bcG", "家人", 420);
  for (int i = 0; i < 1420; ++i) {
    qqalbum::PhotoEnd end;
    end.name = "IMG_" + std::to_string(1000 + i);
    end.id = end.name;
    if (i < 434) {
      end.status = qqalbum::PhotoStatus::saved;
    } else {
      end.status = qqalbum::PhotoStatus::failed;
      end.kind = i % 100 == 7 ? qqalbum::FailureKind::timed_out : qqalbum::FailureKind::disk_full;
    }
    tally.photo(i < 1000 ? 0 : 1, end);
  }
  return tally;
}

// The window with the failure box over it, its details shown; true when `file` was written.
bool save_failure_box(qqalbum::MainWindow& window, const QString& file) {
  const qqalbum::AccountTally tally = full_disk_tally();
  const qqalbum::PhotoCounts& counts = tally.counts();
  window.set_status_text(
      qqalbum::account_ended_text(counts.saved, counts.present, counts.failed, 0, 3));
  const qqalbum::FailureBoxTexts texts = qqalbum::failure_box_texts(tally);
  qqalbum::FailureBox box(QString::fromStdString(texts.summary),
                          QString::fromStdString(texts.details), QString::fromUtf8("友情提示"),
                          window.height() + 160, &window);
  box.details_button()->click();
  box.show();
  QCoreApplication::processEvents();
  const QPixmap behind = window.grab();
  const QPixmap front = box.grab();
  QPixmap picture(std::max(behind.width(), front.width() + 40),
                  std::max(behind.height(), front.height() + 60));
  picture.fill(Qt::white);
  QPainter painter(&picture);
  painter.drawPixmap(0, 0, behind);
  painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
  const QPoint at((picture.width() - front.width()) / 2, 40);
  painter.setPen(QColor(80, 80, 80));
  painter.drawRect(QRect(at, front.size()).adjusted(-1, -1, 0, 0));
  painter.drawPixmap(at, front);
  painter.end();
  box.close();
  return picture.save(file);
}

}  // namespace

int main(int argc, char** argv) {
  const bool account = argc >= 3 && std::strcmp(argv[1], "--account-download") == 0;
  const bool failure_box = argc >= 3 && std::strcmp(argv[1], "--failure-box") == 0;
  if (argc < 2 || (argc >= 3 && !account && !failure_box)) {
    std::fprintf(stderr,
                 "usage: qqalbum-screenshot [--account-download | --failure-box] FILE.png\n");
    return 2;
  }
  const QString file = QString::fromLocal8Bit(argv[argc - 1]);

  qqalbum::sim::AlbumService service;
  if (!service.start()) {
    std::fprintf(stderr, "qqalbum-screenshot: the local album service could not start\n");
    return 1;
  }
  if (account) {
    // The second public album (家人) answers after the picture is taken.
    qqalbum::sim::Fault held;
    held.stall_ms = 60000;
    service.set_fault("/photo/10001/V13Rf0a12bcG/", held);
  }
  QTemporaryDir save_folder;

  bool saved = false;
  int qt_argc = 1;
  qqalbum::run_album_downloader(qt_argc, argv, service.hosts(), [&](qqalbum::MainWindow& window) {
    // Inside the event loop, so that closing the window ends it.
    QTimer::singleShot(0, &window, [&] {
      window.编辑框2->setText(QString::fromUtf8(qqalbum::sim::kSampleQq));
      window.on_ok_clicked();
      window.超级列表框1->setCurrentIndex(window.album_list_model()->index(0, 0));
      QCoreApplication::processEvents();
      if (failure_box) {
        window.编辑框_保存路径->setText(QString::fromUtf8(kShownSaveFolder));
        saved = save_failure_box(window, file);
        window.close();
        return;
      }
      if (!account) {
        window.编辑框_保存路径->setText(QString::fromUtf8(kShownSaveFolder));
        saved = window.grab().save(file);
        window.close();
        return;
      }
      window.编辑框_保存路径->setText(save_folder.path() + "/");
      window.on_download_all_menu();
      // The run has taken its folder: the box may show the neutral one from here on.
      window.编辑框_保存路径->setText(QString::fromUtf8(kShownSaveFolder));
      auto* poll = new QTimer(&window);  // owned by the window
      QObject::connect(poll, &QTimer::timeout, &window, [&window, &saved, &file, poll] {
        if (!window.status_pane()->text().contains(QString::fromUtf8("照片 5/7"))) return;
        poll->stop();
        saved = window.grab().save(file);
        window.close();
      });
      poll->start(50);
    });
  });
  service.stop();
  if (!saved) {
    std::fprintf(stderr, "qqalbum-screenshot: could not write %s\n", argv[argc - 1]);
    return 1;
  }
  return 0;
}
