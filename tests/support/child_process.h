#pragma once
// A program a test runs beside itself: the CLI, the album service, a system tool.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qqalbum::testing {

// A child process with its standard output and error going to files; killed and
// reaped when it goes out of scope unless it was waited for.
class ChildProcess {
 public:
  // Starts `args` (args[0] a path, or a name looked up in PATH). `err` empty sends
  // standard error to `out`; `env` empty keeps this process's environment. started()
  // is false when it could not start.
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& out,
               const std::filesystem::path& err = {}, const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started.
  bool started() const { return pid_ > 0; }
  // Sends `number`; does nothing once the child was reaped or never started.
  void signal(int number);
  // True while the child runs; once it ended its status is kept for wait().
  bool running();
  // The exit status; 128 + the signal number when a signal ended it; -1 when it never
  // started.
  int wait();

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = -1;
};

}  // namespace qqalbum::testing
