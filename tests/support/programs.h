#pragma once
// Other programs the tests start: finding them, running them to their end or beside
// the test, and a self-signed certificate made by openssl for the TLS servers.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qqalbum::testing {

// The program `name` in PATH or in the sbin folders a user's PATH often lacks; "" when
// there is none.
std::string find_program(const std::string& name);

// Forks and runs `args` with standard output and error going to `output`; the child's
// pid, or -1. With `die_with_parent` the child is killed when this thread ends.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output,
            bool die_with_parent);

// Runs `args` to its end; its exit status, -1 when it could not run or was killed.
int run(const std::vector<std::string>& args, const std::filesystem::path& output);

// Makes a self-signed certificate for IP 127.0.0.1 and DNS localhost, valid two days,
// with `openssl` into `certificate` and `key` (PEM); "" when made, else why not (with
// openssl's output). `dir` takes openssl's output.
std::string make_certificate(const std::string& openssl, const std::filesystem::path& dir,
                             const std::filesystem::path& certificate,
                             const std::filesystem::path& key);

}  // namespace qqalbum::testing
