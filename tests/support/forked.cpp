/*
 * Gives tests a child process in which to change process-wide state. run_forked forks and runs the
 * body in the child, which sends the body's returned text to the parent through a close-on-exec
 * pipe; the parent then waits for the child. The parent reads until end of file, which comes when
 * the child exits, and then judges the exit status and the text. mount_small_disk and
 * lower_descriptor_limit change only the calling process, so they belong inside such a body.
 */
#include "tests/support/forked.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace qqalbum::testing {

namespace {

// Loops because a pipe write may be partial; false on an error or on a write of zero bytes.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Maps the caller's ids to root in a new user namespace; false when it cannot.
bool become_root_in_own_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // The mount namespace is made together with the user namespace, so the mapped root may mount in
  // it.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // setgroups must be denied before an unprivileged process may write gid_map; the results of
  // these three writes are not checked.
  std::ofstream("/proc/self/setgroups") << "deny";
  // A one-line map: id 0 inside is the caller's uid outside, for a range of 1 id.
  std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  return true;
}

}  // namespace

ForkedResult run_forked(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {false, "cannot make a pipe"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {false, "cannot fork"};
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The body's text reaches the parent only through the pipe, and exit status 0 marks a child
    // that answered.
    const std::string text = body();
    write_all(pipe_fds[1], text);
    ::_exit(0);  // no destructors of the parent's objects run twice
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: the child's write end closed when it exited.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A nonzero exit or an ending signal means the body never returned normally, so the text may be
  // cut short or empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {false, "the child died without answering: " + text};
  }
  // rfind from position 0 tests for the prefix: "skip: low" gives skipped true with the text
  // "low".
  if (text.rfind("skip: ", 0) == 0) return {true, text.substr(6)};
  return {false, text};
}

std::string mount_small_disk(const std::filesystem::path& folder, std::size_t bytes) {
  // A plain unshare works only with privilege; otherwise a user namespace is made as well.
  const bool own_mounts = ::unshare(CLONE_NEWNS) == 0 || become_root_in_own_namespace();
  if (!own_mounts) return std::string("no mount namespace: ") + std::strerror(errno);
  // Makes every mount private recursively, so the tmpfs mounted next does not propagate back to
  // the parent's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  return "";
}

std::string lower_descriptor_limit(unsigned long most) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot read the descriptor limit";
  // Keeps the smaller value, so a soft limit already below `most` stays as it is; the hard limit
  // is left unchanged.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, most);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot lower the descriptor limit";
  return "";
}

}  // namespace qqalbum::testing
