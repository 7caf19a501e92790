/*
 * Checks exit_status against a table of AccountOutcome rows, each a default outcome changed by its
 * lambda and paired with the status it must map to; protected albums skipped by --all still map to
 * kExitOk.
 */
#include "cli/exit_status.h"

#include <gtest/gtest.h>

#include <functional>

#include "download/account_download.h"

namespace qqalbum::cli {
namespace {

// One outcome per row, built from a default one; an interruption outranks everything,
// then anything not listed, then any failure.
TEST(ExitStatus, OfEachOutcome) {
  // Each row's lambda changes a fresh outcome, so only the fields it sets differ from the
  // defaults.
  const struct {
    const char* what;
    std::function<void(AccountOutcome&)> set;
    int status;
  } cases[] = {
      {"every photo saved or present", [](AccountOutcome&) {}, kExitOk},
      {"a photo failed", [](AccountOutcome& o) { o.photos.failed = 1; }, kExitFailed},
      {"a named album protected", [](AccountOutcome& o) { o.protected_named = true; }, kExitFailed},
      {"an album without a folder", [](AccountOutcome& o) { o.folder_failed = true; }, kExitFailed},
      {"an album whose folder another run holds", [](AccountOutcome& o) { o.folder_busy = true; },
       kExitFailed},
      {"a full disk ended the run",
       [](AccountOutcome& o) {
         o.disk_full = DiskFull{"/save/10001/pub", 4096};
       },
       kExitFailed},
      {"protected albums left out of --all", [](AccountOutcome& o) { o.skipped_albums = 3; },
       kExitOk},
      {"the album list", [](AccountOutcome& o) { o.album_list_failed = true; }, kExitNotListed},
      {"an unknown album", [](AccountOutcome& o) { o.unknown_album = "NOPE"; }, kExitNotListed},
      {"a photo list", [](AccountOutcome& o) { o.unlisted = true; }, kExitNotListed},
      {"no transfers", [](AccountOutcome& o) { o.engine_failed = true; }, kExitNotListed},
      {"a photo list and a failed photo",
       [](AccountOutcome& o) {
         // A listing failure and a photo failure together give kExitNotListed, not kExitFailed.
         o.unlisted = true;
         o.photos.failed = 2;
       },
       kExitNotListed},
      {"interrupted", [](AccountOutcome& o) { o.interrupted = true; }, kExitInterrupted},
      {"interrupted with everything else",
       [](AccountOutcome& o) {
         // Every other kind of trouble at once still gives kExitInterrupted.
         o.interrupted = true;
         o.album_list_failed = true;
         o.unlisted = true;
         o.photos.failed = 1;
         o.protected_named = true;
       },
       kExitInterrupted},
  };
  // A new AccountOutcome for each row keeps one row's fields out of the next, and a mismatch is
  // reported with the row's description.
  for (const auto& c : cases) {
    AccountOutcome outcome;
    c.set(outcome);
    EXPECT_EQ(exit_status(outcome), c.status) << c.what;
  }
}

}  // namespace
}  // namespace qqalbum::cli
