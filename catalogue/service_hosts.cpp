/*
 * Supplies the album service hosts: the pair fixed at build time, with run-time overrides taken
 * from a command-line option or an environment variable. resolve_service_hosts applies the route
 * override and then the page override through resolve_one. It stops at the first one that fails
 * valid_host_port, so the error names that source.
 */
#include "catalogue/service_hosts.h"

#include <cstdlib>

namespace qqalbum {

ServiceHosts built_in_service_hosts() {
  // Both macros are expected to be defined by the build.
  return ServiceHosts{QQALBUM_ROUTE_SERVER_HOST, QQALBUM_ALBUM_PAGE_HOST};
}

namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// At most five digits, so `value` cannot overflow; "0" and "65536" are refused, while "080" is
// read as 80.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// One override: the option, else the variable when set and not empty, else `fallback`.
bool resolve_one(const std::optional<std::string>& option, const char* variable,
                 const char* option_name, std::string& host, std::string* error) {
  std::string value;
  std::string source;
  if (option) {
    value = *option;
    source = option_name;
  } else if (const char* env = std::getenv(variable); env != nullptr && *env != '\0') {
    value = env;
    source = variable;
  } else {
    // Nothing to apply: `host` keeps the built-in value.
    return true;
  }
  if (!valid_host_port(value)) {
    if (error) *error = source + ": not a HOST[:PORT]: " + value;
    return false;
  }
  // Assigned only after validation, so a refused override never reaches `host`.
  host = value;
  return true;
}

}  // namespace

bool valid_host_port(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  bool has_port = false;
  // A bracketed literal needs at least one character inside (close < 2 refuses "[]"), holding only
  // hex digits, ':' and '.'; "[::1]:8080" passes.
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : host_port.substr(1, close - 1)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    const std::string_view rest = host_port.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return valid_port(rest.substr(1));
  }
  // The split is at the first colon, so an unbracketed "a:b:c" gives port "b:c", which fails the
  // digit check.
  if (const auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!is_host_char(c)) return false;
  }
  return !has_port || valid_port(port);
}

std::optional<ServiceHosts> resolve_service_hosts(const ServiceHosts& built_in,
                                                  const std::optional<std::string>& route_option,
                                                  const std::optional<std::string>& page_option,
                                                  std::string* error) {
  ServiceHosts hosts = built_in;
  // Short-circuit: the page override is looked at only when the route override was valid or
  // absent.
  if (!resolve_one(route_option, kRouteHostVariable, "--route-host", hosts.route_server_host,
                   error) ||
      !resolve_one(page_option, kPageHostVariable, "--page-host", hosts.album_page_host, error)) {
    return std::nullopt;
  }
  return hosts;
}

}  // namespace qqalbum
