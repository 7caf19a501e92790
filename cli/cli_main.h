#pragma once
// qqalbum-cli as a routine: what main() does, with its streams and abort flag passed
// in, so tests run it in-process.

#include <csignal>
#include <ostream>

#include "catalogue/service_hosts.h"

namespace qqalbum::cli {

// Parses `argv`, resolves the service hosts from `built_in` (options, then the
// environment), runs the command and returns the exit status. `err_is_terminal`
// turns the live progress lines on (unless --no-progress or --json). `abort` (may be
// null) stops a download once non-zero.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const ServiceHosts& built_in, bool err_is_terminal,
            const volatile std::sig_atomic_t* abort);

}  // namespace qqalbum::cli
