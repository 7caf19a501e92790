/*
 * Runs qqalbum-cli's run_cli inside the test process with its output captured, and reads back what
 * a run left on disk. photo_tree gives sorted (relative path, bytes) pairs so that whole trees
 * compare with one equality; all_entries gives the sorted relative names of files and folders
 * alike.
 */
#include "tests/cli/cli_support.h"

#include <algorithm>
#include <sstream>

#include "cli/cli_main.h"
#include "tests/support/temp_dir.h"

namespace qqalbum::cli::test {

namespace fs = std::filesystem;

CliRun run_in_process(std::vector<std::string> args, const std::string& route_host) {
  args.insert(args.begin(), "qqalbum-cli");
  if (!route_host.empty()) {
    args.push_back("--route-host");
    args.push_back(route_host);
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  CliRun run;
  // The .invalid names are a reserved top-level domain, so a run without --route-host cannot reach
  // a real service.
  run.status = run_cli(static_cast<int>(argv.size()), argv.data(), out, err,
                       ServiceHosts{"route.invalid", "page.invalid"}, false, nullptr);
  run.out = out.str();
  run.err = err.str();
  return run;
}

std::vector<std::pair<std::string, std::string>> photo_tree(const fs::path& root,
                                                            bool strip_numbers) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // Names starting with "." are skipped; a regular file's filename is never empty, so front() is
    // always valid here.
    if (name.front() == '.') continue;
    std::string relative = fs::relative(entry.path(), root).string();
    // "album/p12.jpg" becomes "album/p.jpg". The length check keeps end from going below zero, and
    // the digit scan stops at a non-digit or at the start.
    if (strip_numbers && relative.size() > 4 && relative.ends_with(".jpg")) {
      std::size_t end = relative.size() - 4;
      std::size_t start = end;
      while (start > 0 && relative[start - 1] >= '0' && relative[start - 1] <= '9') --start;
      relative.erase(start, end - start);
    }
    files.emplace_back(relative, testing::read_file_bytes(entry.path()));
  }
  // Sorting removes any dependence on the directory iteration order, which the filesystem does not
  // fix.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> all_entries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qqalbum::cli::test
