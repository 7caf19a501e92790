#pragma once
// A hostile HTTP/2 server for the tests (tests/support/h2_server.py, on python3-h2):
// TLS with ALPN h2 on 127.0.0.1 with a self-signed certificate made at start, every
// request answered as its behaviour says. It records each connection and request, so
// that a test counts what a client asked of it. Killed with the test process if that
// dies first; stopped in the destructor. Not ready (with the reason) when python3-h2 or
// openssl is missing.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace qqalbum::testing {

// How the server answers.
enum class H2Behaviour {
  serve,           // every request a 200 with the photo
  refuse_streams,  // every request RST_STREAM(REFUSED_STREAM)
  one_stream,      // SETTINGS_MAX_CONCURRENT_STREAMS 1, every request served
  large_headers,   // every reply with 512 KiB of header lines, then the photo
  no_preface,      // TLS with ALPN h2, then never a SETTINGS frame nor any answer
  goaway,          // a request's connection ends with GOAWAY (last stream 0) at once
};

// What the server saw so far.
struct H2Record {
  std::size_t connections = 0;                             // TLS connections accepted
  std::size_t most_open = 0;                               // the most connections open at once
  std::size_t requests = 0;                                // requests received, on any connection
  std::map<std::string, std::size_t> requests_per_target;  // by :path
};

class H2Server {
 public:
  // Makes the certificate and starts the server; ready() says whether it serves.
  explicit H2Server(H2Behaviour behaviour, std::size_t photo_bytes = 2048);
  // Stops the server and waits for it.
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  bool ready() const { return pid_ > 0; }
  // One line for GTEST_SKIP when not ready(); "" when ready.
  const std::string& why_not() const { return why_not_; }
  // "https://127.0.0.1:<port>".
  std::string base() const;
  // The self-signed certificate (PEM), to be trusted as its own authority.
  const std::filesystem::path& certificate() const { return certificate_; }
  // The bytes of every photo it serves.
  std::string photo() const;
  // Everything recorded so far.
  H2Record record() const;

 private:
  TempDir dir_;
  std::filesystem::path certificate_;
  std::size_t photo_bytes_;
  std::string why_not_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qqalbum::testing
