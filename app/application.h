#pragma once
// Start-up and exit of the program, shared by its executables.

#include "catalogue/service_hosts.h"

namespace qqalbum {

// Sets up the globals (released at exit), the Qt application and its event pump,
// shows the main window against `hosts` and dispatches events until it is closed;
// the event loop's exit code.
int run_album_downloader(int argc, char** argv, const ServiceHosts& hosts);

}  // namespace qqalbum
