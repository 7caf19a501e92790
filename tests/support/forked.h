#pragma once
// Runs part of a test in a child process, for what must not touch the test process:
// a lowered descriptor limit, a private mount of a small file system. The child's
// words come back through a pipe.

#include <filesystem>
#include <functional>
#include <string>

namespace qqalbum::testing {

// What a forked part said: `text` is what its body returned ("" for all well); with
// `skipped` the body could not run here and `text` says why. A child that died
// without answering comes back with a text that says so.
struct ForkedResult {
  bool skipped = false;
  std::string text;
};

// Runs `body` in a forked child and waits for it. `body` returns "" when everything it
// checked held, else what did not; a text starting with "skip: " marks it skipped.
ForkedResult run_forked(const std::function<std::string()>& body);

// In a forked child only: mounts a fresh tmpfs of `bytes` over `folder` in a mount
// namespace of the child's own (a user namespace too when the child is not root), so
// the mount goes away with the child. "" when mounted, else why not.
std::string mount_small_disk(const std::filesystem::path& folder, std::size_t bytes);

// In a forked child only: lowers the soft limit of open descriptors to at most `most`
// (never raises it). "" when done, else why not.
std::string lower_descriptor_limit(unsigned long most);

}  // namespace qqalbum::testing
