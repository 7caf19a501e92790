// qqalbum-demo: the program against the local album service on the demo port.

#include <string>

#include "app/application.h"

int main(int argc, char** argv) {
  const std::string host = std::string("127.0.0.1:") + QQALBUM_DEMO_PORT;
  return qqalbum::run_album_downloader(argc, argv, qqalbum::ServiceHosts{host, host});
}
