#pragma once
// Where the album service lives. The built-in values are fixed when the program is
// built; tests, tools and the demo pass their own.

#include <string>

namespace qqalbum {

struct ServiceHosts {
  std::string route_server_host;  // album route server: host, optionally ":port"
  std::string album_page_host;    // server of the album web pages: host, optionally ":port"
};

// The hosts configured at build time (CMake cache variables).
ServiceHosts built_in_service_hosts();

}  // namespace qqalbum
