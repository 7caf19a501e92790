#pragma once
// A real web server for the tests that need one: Debian's nginx started on 127.0.0.1
// from a configuration in a temporary folder of its own (pid file, logs, temporary
// files all there, so it runs as any user), serving the files of a document root over
// plain HTTP/1.1 with keep-alive and over HTTPS with HTTP/2 (ALPN), with a self-signed
// certificate made at start for IP 127.0.0.1 and DNS localhost. One nginx process (no
// master), killed with the test process if that dies first; stopped in the destructor.
// Every request lands in an access log the tests read back: protocol, status, the
// connection it came on, Range and If-Range.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qqalbum::testing {

// One request as nginx logged it once it was answered.
struct NginxRequest {
  std::string scheme;           // "http" or "https"
  std::string protocol;         // "HTTP/1.1", "HTTP/2.0"
  int status = 0;               // 499 when the client went away before the reply ended
  std::int64_t connection = 0;  // nginx's serial number of the connection
  std::int64_t body_bytes = 0;  // body bytes sent
  bool session_reused = false;  // a TLS connection that resumed an earlier session
  std::string range;            // the Range header; "" when none
  std::string if_range;         // the If-Range header; "" when none
  std::string target;           // path and query as requested
};

class NginxServer {
 public:
  // Makes the certificate and starts nginx; ready() says whether it serves, why_not()
  // why not (nginx or openssl missing, nginx would not start, with its error log).
  NginxServer();
  // Stops nginx and waits for it; removes the folder.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool ready() const { return pid_ > 0; }
  // One line for GTEST_SKIP when not ready(); "" when ready.
  const std::string& why_not() const { return why_not_; }

  // "http://127.0.0.1:<port>" (HTTP/1.1, keep-alive) and "https://127.0.0.1:<port>"
  // (HTTP/2 offered by ALPN, HTTP/1.1 to clients that do not ask for it).
  std::string http_base() const;
  std::string https_base() const;
  // The self-signed certificate (PEM), to be trusted as its own authority.
  const std::filesystem::path& certificate() const { return certificate_; }
  // A folder holding only that certificate, under its hashed name (as c_rehash makes
  // it), for a client that takes a folder of authorities.
  std::filesystem::path certificate_folder() const;

  // Writes `bytes` as the file served at `path` ("/blob/20480.jpg"), making folders;
  // false when it cannot. A query in a request does not change the file served.
  bool put_file(const std::string& path, const std::string& bytes) const;

  // Every request logged so far, in the order nginx finished them.
  std::vector<NginxRequest> requests() const;
  // TLS handshakes the client broke off with an alert, as one that does not trust the
  // certificate does (nginx's error log; a connection closed unused is not counted).
  std::size_t refused_handshakes() const;

 private:
  bool start();
  bool wait_until_serving();

  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path certificate_;
  std::string why_not_;
  int http_port_ = 0;
  int https_port_ = 0;
  pid_t pid_ = -1;
};

// The requests among `all` whose target starts with `prefix`.
std::vector<NginxRequest> requests_to(const std::vector<NginxRequest>& all,
                                      const std::string& prefix);

// How many different connections `requests` came on.
std::size_t connections_of(const std::vector<NginxRequest>& requests);

}  // namespace qqalbum::testing
