#pragma once
// One `download` run: the chosen albums' photo lists, folders and file names, the
// archive, and the photos through the transfer engine, reported as they end.

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/album_list.h"
#include "catalogue/photo_list.h"
#include "cli/cli_options.h"
#include "cli/run_report.h"

namespace qqalbum::cli {

// The service as the run sees it; tests put fakes here.
struct Catalogue {
  // The account's album rows; nullopt when the account cannot be listed.
  std::function<std::optional<std::vector<AlbumRow>>()> albums;
  // The photo list of one album. Called from several threads at once.
  std::function<PhotoList(const std::string& album_id)> photos;
};

// Runs `options` (a checked download command): exit status as kExit*. Messages about
// the run as a whole (account not listed, unknown album ID) go to `err`; everything
// else to `report`. `abort` (may be null) is polled; once non-zero the run stops as on
// Ctrl-C. `backoff_base` is the first retry's back-off.
int run_download(const CliOptions& options, const Catalogue& catalogue, RunReport& report,
                 std::ostream& err, const volatile std::sig_atomic_t* abort,
                 std::chrono::milliseconds backoff_base = std::chrono::milliseconds(500));

}  // namespace qqalbum::cli
