#pragma once
// The command line of qqalbum-cli: what each subcommand takes, parsed and checked
// before anything touches the network or the disk.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "download/transfer_limits.h"

namespace qqalbum::cli {

enum class Command { none, albums, download };

struct CliOptions {
  Command command = Command::none;
  std::string qq;
  std::vector<std::string> album_ids;  // in the order given, repeats dropped
  bool all = false;
  std::string output_dir = ".";
  bool name_by_id = false;        // --name-by id
  int jobs = kAutoJobs;           // 1 to kMaxJobs, or kAutoJobs (--jobs auto, the default)
  int retries = kDefaultRetries;  // extra attempts after the first, 0 to kMaxRetries
  std::int64_t limit_rate = 0;    // bytes per second over all transfers; 0 = no limit
  int stall_timeout_seconds = kDefaultStallTimeoutSeconds;  // no byte for this long: time-out
  bool no_progress = false;
  bool json = false;
  std::optional<std::string> route_host;
  std::optional<std::string> page_host;
  std::optional<std::string> cacert;  // --cacert FILE: CA certificates to trust
  std::optional<std::string> capath;  // --capath DIR: a folder of hashed CA certificates
  bool insecure = false;              // --insecure: no certificate or host name check
};

// The longest --stall-timeout a user may ask for, in seconds.
inline constexpr int kMaxStallTimeoutSeconds = 3600;

// The result of parsing: `status` is kExitOk with `options` filled, or the status to
// exit with at once and `message` to print (stdout for --help and --version, which
// exit 0; stderr for a usage error, which exits kExitUsage: one line saying why and a
// line pointing to --help).
struct ParseResult {
  int status = kExitOk;
  bool done = false;  // true: print `message` and exit with `status` (help, version, errors)
  std::string message;
  CliOptions options;
};

// Parses and checks argv: a QQ number of 1 to 10 digits, --jobs 1 to kMaxJobs, a RATE
// such as 200k or 1.5M, album IDs or --all (not both), --name-by name|id, a CA file or
// folder that can be used (trust_problem: --cacert, --capath, else the variables curl
// reads; none with --insecure). Never touches the network; reads the trust files, and
// makes a missing download folder once every other option passed (check_output_dir).
ParseResult parse_cli(int argc, const char* const* argv);

// A RATE in bytes per second: digits with an optional fraction and a k, m or g suffix
// (powers of 1024, either case); nullopt for anything else, 0 and over 1 TiB/s included.
std::optional<std::int64_t> parse_rate(const std::string& text);

// true for 1 to 10 ASCII digits.
bool valid_qq_number(const std::string& text);

// "" when `dir` is a folder this process can create files in, made with its parents
// when missing; else the message that says why not (a file in the way, a folder that
// cannot be made, an existing folder without write permission). Never changes an
// existing folder.
std::string check_output_dir(const std::string& dir);

}  // namespace qqalbum::cli
