// qqalbum-cli: the command-line front end. main() only wires the process to run_cli:
// the standard streams, the terminal test and Ctrl-C / SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/cli_main.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_signal(int) {
  g_interrupted = 1;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(true);
  return qqalbum::cli::run_cli(argc, argv, std::cout, std::cerr, qqalbum::built_in_service_hosts(),
                               ::isatty(2) == 1, &g_interrupted);
}
