// qqalbum-screenshot FILE: the window against an in-process local album service,
// with the sample account loaded and its first album selected, saved as a picture.

#include <QCoreApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>
#include <QTreeView>
#include <cstdio>

#include "app/album_list_model.h"
#include "app/application.h"
#include "app/main_window.h"
#include "tools/album_service/album_service.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qqalbum-screenshot FILE.png\n");
    return 2;
  }
  const QString file = QString::fromLocal8Bit(argv[1]);

  qqalbum::sim::AlbumService service;
  if (!service.start()) {
    std::fprintf(stderr, "qqalbum-screenshot: the local album service could not start\n");
    return 1;
  }
  bool saved = false;
  qqalbum::run_album_downloader(argc, argv, service.hosts(), [&](qqalbum::MainWindow& window) {
    // Inside the event loop, so that closing the window ends it.
    QTimer::singleShot(0, &window, [&] {
      window.编辑框2->setText(QString::fromUtf8(qqalbum::sim::kSampleQq));
      window.on_ok_clicked();
      window.超级列表框1->setCurrentIndex(window.album_list_model()->index(0, 0));
      QCoreApplication::processEvents();
      saved = window.grab().save(file);
      window.close();
    });
  });
  service.stop();
  if (!saved) {
    std::fprintf(stderr, "qqalbum-screenshot: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
