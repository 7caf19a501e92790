#pragma once
// Shared pieces of the command-line tests: running qqalbum-cli in-process against an
// album service, and reading back the tree it wrote.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qqalbum::cli::test {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// run_cli with "qqalbum-cli" + `args` + "--route-host" `route_host` (when not empty),
// the built-in hosts pointing nowhere, no terminal and no abort flag.
CliRun run_in_process(std::vector<std::string> args, const std::string& route_host);

// Every regular file under `root` whose name does not start with ".", as (path relative
// to `root`, bytes), sorted; with `strip_numbers` the digits right before ".jpg" are
// dropped from the name, so that numbered names drawn at random compare equal.
std::vector<std::pair<std::string, std::string>> photo_tree(const std::filesystem::path& root,
                                                            bool strip_numbers);

// Every entry under `root` (folders too), relative, sorted.
std::vector<std::string> all_entries(const std::filesystem::path& root);

}  // namespace qqalbum::cli::test
