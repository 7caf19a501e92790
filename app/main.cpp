// qqalbum: the program against the album service configured at build time, or the
// hosts its command line or environment names.

#include "app/command_line.h"

int main(int argc, char** argv) {
  return qqalbum::run_window_program(argc, argv, qqalbum::built_in_service_hosts());
}
