#pragma once
// qqalbum-cli's exit statuses, and the status of a download as a pure function of what
// the account download says happened.

namespace qqalbum {
struct AccountOutcome;
}

namespace qqalbum::cli {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;         // everything asked for is saved or present
inline constexpr int kExitFailed = 1;     // something asked for was not saved (a photo, an album)
inline constexpr int kExitUsage = 2;      // bad arguments: message and usage, nothing written
inline constexpr int kExitNotListed = 3;  // the account or an album could not be listed
inline constexpr int kExitInterrupted = 130;  // Ctrl-C or SIGTERM

// The status of a download run: kExitInterrupted once interrupted, whatever else
// happened; else kExitNotListed when the account, a named album or some photo list
// could not be listed or the transfers could not be set up; else kExitFailed when a
// photo failed, an album had no folder or found it held by another download, a named
// album was skipped as protected, or a full disk ended the run; else kExitOk.
int exit_status(const AccountOutcome& outcome);

}  // namespace qqalbum::cli
