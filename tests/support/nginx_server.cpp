/*
 * Runs a private nginx for the tests from a temporary folder, with a plain HTTP port and an HTTPS
 * port with HTTP/2, serving files from a root folder. The constructor calls start. start looks for
 * nginx and openssl, makes a self-signed certificate and a copy of it named by its hash, writes
 * the configuration, spawns nginx and waits until both ports accept connections. Tests place files
 * with put_file and read back what nginx did through requests, which parses the access log written
 * in kLogFormat; requests_to and connections_of narrow and count those records.
 */
#include "tests/support/nginx_server.h"

#include "tests/support/programs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace qqalbum::testing {
namespace {

namespace fs = std::filesystem;

// A loopback port nothing listens on right now; 0 when none could be had. nginx binds
// it a moment later; start() tries again with new ports if someone took it meanwhile.
int free_port() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
  // is closed at once, so the port is only free, not reserved.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// nginx's log format: tab-separated, the request line last (nginx escapes a tab inside
// a value as \x09, so the fields cannot run into each other).
constexpr const char* kLogFormat =
    "$scheme\t$server_protocol\t$status\t$connection\t$body_bytes_sent\t$ssl_session_reused\t"
    "$http_range\t$http_if_range\t$request";

std::string config(const fs::path& dir, const fs::path& root, int http_port, int https_port) {
  const std::string d = dir.string();
  std::string c;
  // Only root can switch users; a root nginx would otherwise serve as "nobody", who
  // cannot read the test's folder.
  if (::geteuid() == 0) c += "user root;\n";
  // nginx stays in the foreground as a single process, so the pid from spawn is the server itself
  // and killing it stops it.
  c += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  c += "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n";
  c += "events { worker_connections 1024; }\n";
  c += "http {\n";
  c += "  log_format requests '" + std::string(kLogFormat) + "';\n";
  c += "  access_log " + d + "/access.log requests;\n";
  // Puts every temporary folder under the test folder, so nginx writes nothing outside it.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + kind + "_temp_path " + d + "/temp_" + kind + ";\n";
  }
  c += "  types { image/jpeg jpg; }\n  default_type application/octet-stream;\n";
  c += "  keepalive_timeout 60s;\n  keepalive_requests 100000;\n";
  c += "  server {\n";
  c += "    listen 127.0.0.1:" + std::to_string(http_port) + ";\n";
  // One server block listens on both ports: plain HTTP, and TLS with HTTP/2 using the certificate
  // made in start.
  c += "    listen 127.0.0.1:" + std::to_string(https_port) + " ssl http2;\n";
  c += "    server_name localhost;\n";
  c += "    ssl_certificate " + d + "/certificate.pem;\n";
  c += "    ssl_certificate_key " + d + "/key.pem;\n";
  // A shared session cache lets a later TLS connection resume a session, which the log shows in
  // $ssl_session_reused.
  c += "    ssl_session_cache shared:tests:1m;\n";
  c += "    root " + root.string() + ";\n";
  c += "  }\n}\n";
  return c;
}

}  // namespace

NginxServer::NginxServer() {
  root_ = dir_.path() / "root";
  certificate_ = dir_.path() / "certificate.pem";
  // A failed start leaves pid_ at -1, so the destructor has nothing to kill.
  if (!start()) pid_ = -1;
}

NginxServer::~NginxServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool NginxServer::start() {
  const std::string nginx = find_program("nginx");
  const std::string openssl = find_program("openssl");
  if (nginx.empty() || openssl.empty()) {
    why_not_ = std::string(nginx.empty() ? "nginx" : "openssl") +
               " is not installed (scripts/setup installs it)";
    return false;
  }
  std::error_code error;
  fs::create_directories(root_, error);
  const fs::path dir = dir_.path();
  if (std::string why = make_certificate(openssl, dir, certificate_, dir / "key.pem");
      !why.empty()) {
    why_not_ = why;
    return false;
  }
  const fs::path hash_file = dir / "hash.out";
  // openssl x509 -hash prints the subject hash that names a certificate file in an authority
  // folder, here as <hash>.0.
  if (run({openssl, "x509", "-hash", "-noout", "-in", certificate_.string()}, hash_file) != 0) {
    why_not_ = "openssl could not hash the certificate: " + read_file_bytes(hash_file);
    return false;
  }
  std::string hash = read_file_bytes(hash_file);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  fs::create_directories(certificate_folder(), error);
  fs::copy_file(certificate_, certificate_folder() / (hash + ".0"), error);
  if (hash.empty() || error) {
    why_not_ = "cannot make the certificate folder";
    return false;
  }
  // The ports are free when picked but bound only when nginx starts: another process may
  // take one in between, so a failed start is tried again with new ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    http_port_ = free_port();
    https_port_ = free_port();
    // A zero means no port was had, and two equal ports cannot both be bound; either way a new
    // attempt is made.
    if (http_port_ == 0 || https_port_ == 0 || http_port_ == https_port_) continue;
    const fs::path conf = dir / "nginx.conf";
    if (!write_file_bytes(conf, config(dir, root_, http_port_, https_port_))) {
      why_not_ = "cannot write " + conf.string();
      return false;
    }
    pid_ =
        spawn({nginx, "-e", (dir / "error.log").string(), "-p", dir.string(), "-c", conf.string()},
              dir / "nginx.out", true);
    if (pid_ < 0) {
      why_not_ = "cannot start " + nginx;
      return false;
    }
    if (wait_until_serving()) return true;
    why_not_ = "nginx did not start: " + read_file_bytes(dir / "nginx.out") +
               read_file_bytes(dir / "error.log");
    // Only a start that failed because an address was in use is retried; any other failure, or a
    // fifth failed attempt, returns false with why_not_ set.
    if (why_not_.find("Address already in use") == std::string::npos) return false;
  }
  return false;
}

bool NginxServer::wait_until_serving() {
  using namespace std::chrono_literals;
  // Bounded only so that a wedged nginx cannot hang the test run; it normally serves
  // within milliseconds.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // nginx exited before serving (for example, a port was taken); waitpid has reaped it, so pid_
    // goes to -1 and nothing is killed.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // Serving means that both listening ports accept a connection.
    if (accepts(http_port_) && accepts(https_port_)) return true;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return false;
}

std::filesystem::path NginxServer::certificate_folder() const {
  return dir_.path() / "authorities";
}

std::size_t NginxServer::refused_handshakes() const {
  const std::string log = read_file_bytes(dir_.path() / "error.log");
  std::size_t count = 0;
  // Counts every occurrence; at moves one past each match, so the next search starts after it.
  for (std::size_t at = 0; (at = log.find("SSL alert number", at)) != std::string::npos; ++at) {
    ++count;
  }
  return count;
}

std::string NginxServer::http_base() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string NginxServer::https_base() const {
  return "https://127.0.0.1:" + std::to_string(https_port_);
}

bool NginxServer::put_file(const std::string& path, const std::string& bytes) const {
  // Takes only absolute paths without "..", which keeps the file under root_: "/a/b.jpg" becomes
  // root_/a/b.jpg.
  if (path.empty() || path.front() != '/' || path.find("..") != std::string::npos) return false;
  const fs::path file = root_ / path.substr(1);
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  return write_file_bytes(file, bytes);
}

std::vector<NginxRequest> NginxServer::requests() const {
  std::vector<NginxRequest> all;
  std::stringstream log(read_file_bytes(dir_.path() / "access.log"));
  std::string line;
  // nginx logs "-" for an empty variable, such as a missing Range header; that becomes an empty
  // string.
  const auto value = [](const std::string& field) { return field == "-" ? std::string() : field; };
  while (std::getline(log, line)) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    // Splits at every tab, and the text after the last tab is the final field, so a complete line
    // gives 9 fields; a line with any other count is skipped.
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
      fields.push_back(line.substr(from, tab - from));
    }
    fields.push_back(line.substr(from));
    if (fields.size() != 9) continue;
    NginxRequest r;
    r.scheme = fields[0];
    r.protocol = fields[1];
    r.status = std::atoi(fields[2].c_str());
    r.connection = std::atoll(fields[3].c_str());
    r.body_bytes = std::atoll(fields[4].c_str());
    r.session_reused = fields[5] == "r";
    r.range = value(fields[6]);
    r.if_range = value(fields[7]);
    // "GET /path?query HTTP/2.0": the target lies between the first and the last blank.
    const std::string& request = fields[8];
    const auto first = request.find(' ');
    const auto last = request.rfind(' ');
    // A line without two distinct blanks leaves the target empty; "GET /a?b=1 HTTP/2.0" gives
    // "/a?b=1".
    if (first != std::string::npos && last > first) {
      r.target = request.substr(first + 1, last - first - 1);
    }
    all.push_back(std::move(r));
  }
  return all;
}

std::vector<NginxRequest> requests_to(const std::vector<NginxRequest>& all,
                                      const std::string& prefix) {
  std::vector<NginxRequest> some;
  for (const NginxRequest& r : all) {
    // compare limited to prefix.size() matches only a target that starts with prefix; an empty
    // prefix keeps every request.
    if (r.target.compare(0, prefix.size(), prefix) == 0) some.push_back(r);
  }
  return some;
}

std::size_t connections_of(const std::vector<NginxRequest>& requests) {
  // Counts distinct $connection serial numbers, so three requests on one kept-alive connection
  // count as one.
  std::set<std::int64_t> connections;
  for (const NginxRequest& r : requests) connections.insert(r.connection);
  return connections.size();
}

}  // namespace qqalbum::testing
