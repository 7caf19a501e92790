#pragma once
// The command line of the window program `qqalbum`: where the album service lives
// (--route-host, --page-host, or the environment), --help and --version. It is read
// before any window exists, so help and usage errors work without a display.

#include <QString>
#include <QStringList>
#include <optional>

#include "catalogue/service_hosts.h"

namespace qqalbum {

// What the command line asks for.
struct WindowCommandLine {
  // Set: open the window against these hosts. Unset: end with exit_code at once.
  std::optional<ServiceHosts> hosts;
  int exit_code = 0;        // 0 after --help or --version; 2 for a usage error
  QString standard_output;  // the help or version text, for stdout
  QString standard_error;   // a usage error: what is wrong and where to get help
};

// Reads `arguments` (the program name first, as QCoreApplication::arguments() gives
// them): --route-host/--page-host HOST[:PORT] override the built-in hosts, else the
// variables QQALBUM_ROUTE_HOST/QQALBUM_PAGE_HOST; a value that is not HOST[:PORT],
// an unknown option, a missing value or a positional argument is a usage error
// (exit code 2). Qt's own GUI options (-style, -platform, ...) are let through to the
// application object. The help's own lines are Chinese when `chinese`, else English.
WindowCommandLine parse_window_command_line(const QStringList& arguments,
                                            const ServiceHosts& built_in, bool chinese = false);

// main() of `qqalbum`: parses the command line under a plain QCoreApplication, in
// window_language() (Qt's words in it too), and prints help, version or a usage error (returning 0
// or 2 with no window), then runs run_album_downloader with the resolved hosts.
int run_window_program(int argc, char** argv, const ServiceHosts& built_in);

}  // namespace qqalbum
