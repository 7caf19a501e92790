// qqalbum: the program against the album service configured at build time.

#include "app/application.h"

int main(int argc, char** argv) {
  return qqalbum::run_album_downloader(argc, argv, qqalbum::built_in_service_hosts());
}
