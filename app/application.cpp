#include "app/application.h"

#include <QApplication>

#include "app/desktop_services.h"
#include "app/globals.h"
#include "app/main_window.h"
#include "app/qt_event_pump.h"

namespace qqalbum {

int run_album_downloader(int argc, char** argv, const ServiceHosts& hosts,
                         const WindowShown& on_shown) {
  start_up_globals();
  QApplication application(argc, argv);

  QtEventPump pump;
  ScopedEventPump installed(pump);
  const auto services = make_system_desktop_services();
  int exit_code = 0;
  {
    MainWindow window(hosts, *services);
    // Closing ends every wait at once, so handlers still running unwind and the
    // event loop can return.
    QObject::connect(&window, &MainWindow::closing, &window, [&pump] { pump.shut_down(); });
    window.show();
    if (on_shown) {
      on_shown(window);
    }
    exit_code = QApplication::exec();
  }
  return exit_code;
}

}  // namespace qqalbum
