// qqalbum-screenshot [--account-download] FILE: the window against an in-process local
// album service, with the sample account loaded and its first album selected, saved as
// a picture. With --account-download the picture is taken while "下载全部相册" runs into
// a temporary folder: its second album is held back by the service, so the status line
// and the progress bar stand at 5 of 7 photos. The save folder shown is a neutral
// one, never a path of the machine the picture is made on.

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <cstdio>
#include <cstring>

#include "app/album_list_model.h"
#include "app/application.h"
#include "app/main_window.h"
#include "tools/album_service/album_service.h"

namespace {

// The save folder the pictures show.
constexpr const char* kShownSaveFolder = "/home/user/Pictures/";

}  // namespace

int main(int argc, char** argv) {
  const bool account = argc >= 3 && std::strcmp(argv[1], "--account-download") == 0;
  if (argc < 2 || (argc >= 3 && !account)) {
    std::fprintf(stderr, "usage: qqalbum-screenshot [--account-download] FILE.png\n");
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
