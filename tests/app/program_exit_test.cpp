// The whole program, as its executables run it: closing the window while the album
// list load waits on a stalled server ends the event loop at once, without waiting for
// the request's time limit. Exit code 0 when it did.

#include <QLineEdit>
#include <QTimer>
#include <cstdio>

#include "app/application.h"
#include "app/main_window.h"
#include "tools/album_service/album_service.h"

int main(int argc, char** argv) {
  using namespace qqalbum;
  sim::AlbumService service;
  if (!service.start()) {
    std::fprintf(stderr, "program_exit_test: the album service did not start\n");
    return 1;
  }
  sim::Fault stall;
  stall.stall_ms = 20000;
  service.set_fault("/GetRoute", stall);

  int ticks = 0;
  int ticks_at_close = -1;
  bool load_returned = false;
  int ticks_at_return = -1;
  const int exit_code = run_album_downloader(argc, argv, service.hosts(), [&](MainWindow& window) {
    auto* ticker = new QTimer(&window);  // owned by the window
    QObject::connect(ticker, &QTimer::timeout, &window, [&] {
      if (++ticks == 3) {
        ticks_at_close = ticks;
        window.close();
      }
    });
    ticker->start(10);
    QTimer::singleShot(0, &window, [&] {
      window.编辑框2->setText(QString::fromUtf8(sim::kSampleQq));
      window.on_qq_key_down(kEnterKeyCode, 0);
      load_returned = true;
      ticks_at_return = ticks;
    });
  });
  service.stop();

  if (exit_code != 0 || !load_returned || ticks_at_return != ticks_at_close) {
    std::fprintf(
        stderr, "program_exit_test: exit code %d, load returned %d after %d ticks (closed at %d)\n",
        exit_code, load_returned ? 1 : 0, ticks_at_return, ticks_at_close);
    return 1;
  }
  std::puts("program_exit_test: the program ended when its window closed");
  return 0;
}
