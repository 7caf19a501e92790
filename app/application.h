#pragma once
// Start-up and exit of the program, shared by its executables.

#include <functional>

#include "catalogue/service_hosts.h"

namespace qqalbum {

class MainWindow;

// Runs once the window is shown, before the event loop starts (tools drive the window
// from here, e.g. with timers).
using WindowShown = std::function<void(MainWindow&)>;

// Sets up the globals (released at exit), the Qt application and its event pump,
// shows the main window against `hosts` and dispatches events until it is closed;
// the event loop's exit code. Closing the window ends every running wait at once.
int run_album_downloader(int argc, char** argv, const ServiceHosts& hosts,
                         const WindowShown& on_shown = {});

}  // namespace qqalbum
