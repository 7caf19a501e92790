/*
 * Maps what an account download reports to the program's exit status by testing its flags in a
 * fixed order, so a later, milder check never hides an earlier one.
 */
#include "cli/exit_status.h"

#include "download/account_download.h"

namespace qqalbum::cli {

int exit_status(const AccountOutcome& outcome) {
  if (outcome.interrupted) return kExitInterrupted;
  if (outcome.album_list_failed || outcome.unknown_album || outcome.unlisted ||
      outcome.engine_failed) {
    return kExitNotListed;
  }
  if (outcome.photos.failed > 0 || outcome.protected_named || outcome.folder_failed ||
      outcome.folder_busy || outcome.disk_full) {
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace qqalbum::cli
