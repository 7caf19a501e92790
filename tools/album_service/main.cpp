// album-service-sim: the local album service as a program, for the demo and for
// trying the client by hand. Serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/album_service/album_service.h"

namespace {

constexpr int kDefaultPort = 18321;

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--host 127.0.0.1] [--port %d] [--advertise HOST:PORT] [--keep-alive]\n",
               program, kDefaultPort);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string advertised;
  bool keep_alive = false;
  int port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep-alive") {
      keep_alive = true;
      continue;
    }
    if ((arg == "--host" || arg == "--port" || arg == "--advertise") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--host") {
        host = value;
      } else if (arg == "--advertise") {
        if (value.empty()) return usage(argv[0]);
        advertised = value;
      } else {
        char* end = nullptr;
        const long p = std::strtol(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0' || p < 0 || p > 65535) return usage(argv[0]);
        port = static_cast<int>(p);
      }
    } else {
      return usage(argv[0]);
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
