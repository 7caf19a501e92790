#pragma once
// Where the album service lives. The built-in values are fixed when the program is
// built; both front ends may override them at run time, tests and tools pass their own.

#include <optional>
#include <string>
#include <string_view>

namespace qqalbum {

struct ServiceHosts {
  std::string route_server_host;  // album route server: host, optionally ":port"
  std::string album_page_host;    // server of the album web pages: host, optionally ":port"
};

// The hosts configured at build time (CMake cache variables).
ServiceHosts built_in_service_hosts();

// Environment variables that override the built-in hosts (a command-line option wins).
inline constexpr const char* kRouteHostVariable = "QQALBUM_ROUTE_HOST";
inline constexpr const char* kPageHostVariable = "QQALBUM_PAGE_HOST";

// true for "host" or "host:port": a non-empty host of letters, digits, '.', '-' and
// '_' (or a bracketed IPv6 literal), and a port of 1 to 65535 digits-only when given.
// Anything else (blanks, control bytes, "/", "@", "?", "#", a user part) is false, so
// an override can never change the path or add a header line.
bool valid_host_port(std::string_view host_port);

// The built-in hosts with run-time overrides applied, each host on its own: the
// option when given, else its environment variable when set and not empty, else the
// built-in value. std::nullopt when an override is not valid_host_port(); `error`
// (may be null) then names the option or variable and its value.
std::optional<ServiceHosts> resolve_service_hosts(const ServiceHosts& built_in,
                                                  const std::optional<std::string>& route_option,
                                                  const std::optional<std::string>& page_option,
                                                  std::string* error = nullptr);

}  // namespace qqalbum
