// qqalbum-demo: the program against the local album service on the demo port, unless
// --route-host/--page-host (as scripts/run passes them) name the service's address.

#include <string>

#include "app/command_line.h"

int main(int argc, char** argv) {
  const std::string host = std::string("127.0.0.1:") + QQALBUM_DEMO_PORT;
  return qqalbum::run_window_program(argc, argv, qqalbum::ServiceHosts{host, host});
}
