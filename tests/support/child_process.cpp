/*
 * Starts a program with posix_spawnp, with its output and error sent to freshly truncated files,
 * and tracks it by pid. The constructor leaves pid_ at -1 when spawning fails. signal, running and
 * wait all check pid_ and waited_, so a child is reaped only once. Whichever of running or wait
 * reaps it stores the result in status_, which later wait calls return. The destructor kills and
 * reaps a child that was not yet reaped.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace qqalbum::testing {
namespace {

// Turns a waitpid status into one number: the exit code after a normal exit, else 128 plus the
// signal, so a child ended by SIGKILL (9) gives 137.
int status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& out,
                           const std::filesystem::path& err, const std::vector<std::string>& env) {
  if (args.empty()) return;
  // argv needs char* into writable strings, so copies are made and kept alive until posix_spawnp
  // has returned.
  std::vector<std::string> arg_copies = args;
  std::vector<char*> argv;
  for (std::string& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copies = env;
  std::vector<char*> envp;
  for (std::string& e : env_copies) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err.empty()) {
    // Descriptor 2 becomes a copy of 1 after 1 was opened on `out`, so both streams share one file
    // and one offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // posix_spawnp searches PATH when args[0] has no slash. A nonzero return means no child exists,
  // so pid_ goes back to -1 and started() reads false.
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(),
                   env.empty() ? environ : envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void ChildProcess::signal(int number) {
  if (pid_ > 0 && !waited_) ::kill(pid_, number);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || waited_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  waited_ = true;
  // A waitpid error (a result other than pid_) still marks the child reaped, with status -1, so no
  // second wait is tried.
  status_ = done == pid_ ? status_of(status) : -1;
  return false;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  if (!waited_) {
    int status = 0;
    pid_t done = -1;
    // Retries only while a signal interrupts the wait.
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    waited_ = true;
    status_ = done == pid_ ? status_of(status) : -1;
  }
  return status_;
}

}  // namespace qqalbum::testing
