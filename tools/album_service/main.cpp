// album-service-sim: the local album service as a program, for the demo and for
// trying the client by hand. Serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/album_service/album_service.h"

namespace {

constexpr int kDefaultPort = 18321;

// The usage line and one line per option, on standard output, for --help.
void print_help() {
  std::fprintf(stdout,
               "usage: album-service-sim [--host ADDRESS] [--port PORT] [--advertise HOST:PORT] "
               "[--keep-alive]\n"
               "       [--picture-host URL]\n"
               "A local stand-in of the album service; serves until SIGINT or SIGTERM.\n"
               "  --host ADDRESS         listen on this address (default 127.0.0.1)\n"
               "  --port PORT            listen on this port (default %d; 0 picks a free one)\n"
               "  --advertise HOST:PORT  name this address in replies instead of its own\n"
               "  --keep-alive           serve request after request on one connection\n"
               "  --picture-host URL     name photos and covers in lists on this server\n"
               "                         (scheme://host:port), e.g. a web server holding them\n"
               "  --help                 print this help and exit\n",
               kDefaultPort);
}

// A bad command line: one line that says what is wrong and a hint to --help, on
// standard error; the exit status for it.
int usage_error(const std::string& why) {
  std::fprintf(stderr,
               "album-service-sim: %s\nTry 'album-service-sim --help' for more information.\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string advertised;
  std::string picture_host;
  bool keep_alive = false;
  int port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help();
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (arg == "--keep-alive") {
      keep_alive = true;
      continue;
    }
    if (arg == "--host" || arg == "--port" || arg == "--advertise" || arg == "--picture-host") {
      if (i + 1 >= argc) return usage_error(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--host") {
        host = value;
      } else if (arg == "--advertise") {
        if (value.empty()) return usage_error("--advertise needs HOST:PORT");
        advertised = value;
      } else if (arg == "--picture-host") {
        if (value.find("://") == std::string::npos || value.back() == '/')
          return usage_error("--picture-host needs scheme://host:port, not: " + value);
        picture_host = value;
      } else {
        char* end = nullptr;
        const long p = std::strtol(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0' || p < 0 || p > 65535)
          return usage_error("--port takes 0 to 65535, not: " + value);
        port = static_cast<int>(p);
      }
    } else {
      return usage_error("unknown argument: " + arg);
    }
  }

  // The signals are taken by sigwait below; blocked before the server's threads start
  // so that none of them receives one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qqalbum::sim::AlbumService service;
  service.set_advertised_host(advertised);
  service.set_keep_alive(keep_alive);
  service.set_picture_host(picture_host);
  if (!service.start(host, port)) {
    std::fprintf(stderr, "album-service-sim: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("album-service-sim listening on http://%s\n", service.host_port().c_str());
  if (!advertised.empty())
    std::printf("album-service-sim advertising http://%s\n", advertised.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
