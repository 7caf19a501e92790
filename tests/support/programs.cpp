#include "tests/support/programs.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace qqalbum::testing {

namespace fs = std::filesystem;

// The program `name` in PATH or in the sbin folders a user's PATH often lacks; "" when
// there is none.
std::string find_program(const std::string& name) {
  std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream in(folders);
  std::string folder;
  while (std::getline(in, folder, ':')) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Forks and runs `args` with standard output and error going to `output`; the child's
// pid, or -1. With `die_with_parent` the child is killed when this thread ends.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output,
            bool die_with_parent) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out = output.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  if (die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  }
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Runs `args` to its end; its exit status, -1 when it could not run or was killed.
int run(const std::vector<std::string>& args, const std::filesystem::path& output) {
  const pid_t pid = spawn(args, output, false);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_certificate(const std::string& openssl, const fs::path& dir,
                             const fs::path& certificate, const fs::path& key) {
  const std::vector<std::string> args = {openssl,
                                         "req",
                                         "-x509",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1",
                                         "-nodes",
                                         "-days",
                                         "2",
                                         "-subj",
                                         "/CN=localhost",
                                         "-addext",
                                         "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                         "-keyout",
                                         key.string(),
                                         "-out",
                                         certificate.string()};
  if (run(args, dir / "openssl.out") != 0) {
    return "openssl could not make a certificate: " + read_file_bytes(dir / "openssl.out");
  }
  return {};
}

}  // namespace qqalbum::testing
