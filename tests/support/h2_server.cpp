/*
 * Runs the HTTP/2 test server script as a child process in a temporary folder and reads back what
 * it writes there. The constructor looks for a python3 with h2 and for openssl, makes a
 * certificate, spawns the script and polls for the port file the script writes. On any failure
 * why_not_ holds the reason and pid_ is, or goes back to, -1. base, photo and record work from the
 * port, the body size and the record log; the destructor kills and reaps the server.
 */
#include "tests/support/h2_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/programs.h"

namespace qqalbum::testing {

namespace {

namespace fs = std::filesystem;

// Gives the --behaviour argument the script takes. The final return is reached only for a value
// outside the enum.
const char* behaviour_name(H2Behaviour behaviour) {
  switch (behaviour) {
    case H2Behaviour::serve:
      return "serve";
    case H2Behaviour::refuse_streams:
      return "refuse_streams";
    case H2Behaviour::one_stream:
      return "one_stream";
    case H2Behaviour::large_headers:
      return "large_headers";
    case H2Behaviour::no_preface:
      return "no_preface";
    case H2Behaviour::goaway:
      return "goaway";
  }
  return "serve";
}

// A python3 that has the h2 module: Debian's own first, as a user's PATH may put
// another python (without Debian's packages) ahead of it; "" when none.
std::string python_with_h2(const fs::path& dir) {
  // Tries the fixed path first, then whatever PATH finds; an empty or non-executable candidate is
  // skipped.
  for (const std::string& candidate : {std::string("/usr/bin/python3"), find_program("python3")}) {
    if (candidate.empty() || ::access(candidate.c_str(), X_OK) != 0) continue;
    // A candidate is used only when run returns 0 for a one-line script that imports
    // h2.connection.
    if (run({candidate, "-c", "import h2.connection"}, dir / "python.out") == 0) return candidate;
  }
  return {};
}

}  // namespace

H2Server::H2Server(H2Behaviour behaviour, std::size_t photo_bytes)
    : certificate_(dir_.path() / "certificate.pem"), photo_bytes_(photo_bytes) {
  const fs::path dir = dir_.path();
  const std::string python = python_with_h2(dir);
  const std::string openssl = find_program("openssl");
  if (python.empty() || openssl.empty()) {
    why_not_ = std::string(python.empty() ? "python3-h2" : "openssl") +
               " is not installed (scripts/setup installs it)";
    return;
  }
  if (std::string why = make_certificate(openssl, dir, certificate_, dir / "key.pem");
      !why.empty()) {
    why_not_ = why;
    return;
  }
  const fs::path port_file = dir / "port";
  // Once listening, the script writes its port to port_file; record() parses the log it writes to
  // record.log.
  pid_ = spawn({python, QQALBUM_H2_SERVER_SCRIPT, "--certificate", certificate_.string(), "--key",
                (dir / "key.pem").string(), "--port-file", port_file.string(), "--log",
                (dir / "record.log").string(), "--behaviour", behaviour_name(behaviour),
                "--body-bytes", std::to_string(photo_bytes)},
               dir / "server.out", true);
  if (pid_ < 0) {
    why_not_ = "cannot start " + python;
    return;
  }
  // Bounded only so that a wedged server cannot hang the test run; it normally listens
  // within a fraction of a second.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // A server that already exited will never write a port, so the wait stops at once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    const std::string port = read_file_bytes(port_file);
    // An empty read means the port file is not there yet or not yet written.
    if (!port.empty()) {
      port_ = std::stoi(port);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached on timeout or after an early exit; the server's own output becomes the reason.
  why_not_ = "the HTTP/2 server did not start: " + read_file_bytes(dir / "server.out");
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // With pid_ back at -1, ready() reads false and the destructor does not kill again.
  pid_ = -1;
}

H2Server::~H2Server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string H2Server::base() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string H2Server::photo() const {
  std::string bytes = "\xff\xd8\xff\xe0";
  // A 4-byte start, photo_bytes_ - 6 filler bytes and a 2-byte end: 2048 gives 2042 filler bytes,
  // 2048 in all. Each filler byte is (i*7)%251, so i=40 gives 280%251=29.
  for (std::size_t i = 0; i + 6 < photo_bytes_; ++i) {
    bytes += static_cast<char>((i * 7) % 251);
  }
  bytes += "\xff\xd9";
  return bytes;
}

H2Record H2Server::record() const {
  H2Record record;
  std::istringstream lines(read_file_bytes(dir_.path() / "record.log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what;
    std::size_t number = 0;
    // Each line starts with a word and a number; for a request, the word after those is the
    // target.
    words >> what >> number;
    if (what == "connection") {
      ++record.connections;
    } else if (what == "open") {
      // Keeps the largest number seen on any open line.
      record.most_open = std::max(record.most_open, number);
    } else if (what == "request") {
      std::string target;
      words >> target;
      ++record.requests;
      ++record.requests_per_target[target];
    }
  }
  return record;
}

}  // namespace qqalbum::testing
