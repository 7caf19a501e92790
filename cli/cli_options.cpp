#include "cli/cli_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "cli/terminal_text.h"
#include "download/save_folder.h"
#include "net/tls_trust.h"

#ifndef QQALBUM_VERSION
#define QQALBUM_VERSION "0"
#endif

namespace qqalbum::cli {

namespace {

constexpr std::int64_t kMaxRate = std::int64_t{1} << 40;

// CLI11 parses into these texts; the checks and messages are ours, so that every bad
// value gets one plain sentence instead of a validator's wording.
struct RawArguments {
  std::string jobs = "auto";
  std::string retries = std::to_string(kDefaultRetries);
  std::string limit_rate;
  std::string stall_timeout = std::to_string(kDefaultStallTimeoutSeconds);
  std::string name_by = "name";
  std::string route_host;
  std::string page_host;
  std::string cacert;
  std::string capath;
};

// A whole decimal number in [low, high]; nullopt otherwise.
std::optional<int> parse_count(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

void add_host_options(CLI::App& app, RawArguments& raw) {
  app.add_option("--route-host", raw.route_host,
                 "album route server as HOST[:PORT] (default: built in, or $QQALBUM_ROUTE_HOST)");
  app.add_option("--page-host", raw.page_host,
                 "album page server as HOST[:PORT] (default: built in, or $QQALBUM_PAGE_HOST)");
}

// The whole command line as CLI11 sees it: both subcommands with their options, bound
// to `options` and to the raw texts checked afterwards.
class CommandLine {
 public:
  explicit CommandLine(CliOptions& options) {
    app.set_version_flag("--version", "qqalbum-cli " QQALBUM_VERSION);
    app.require_subcommand(1);
    albums = app.add_subcommand("albums", "list the albums of an account");
    albums->add_option("QQ", options.qq, "QQ number (1 to 10 digits)")->required();
    albums->add_flag("--json", options.json, "a JSON array instead of the table");
    add_host_options(*albums, raw);
    add_request_options(*albums, options);
    download = app.add_subcommand("download", "download albums of an account");
    add_download_options(options);
    add_host_options(*download, raw);
    add_request_options(*download, options);
  }

  CLI::App app{"Download the photo albums of a QQ account.", "qqalbum-cli"};
  CLI::App* albums = nullptr;
  CLI::App* download = nullptr;
  RawArguments raw;

 private:
  // What both commands take for their requests: how often and how long they are tried,
  // and whom https servers are trusted by.
  void add_request_options(CLI::App& command, CliOptions& options) {
    command.add_option("--retries", raw.retries,
                       "extra attempts of a photo, the route lookup or a list after a "
                       "time-out, connection error, 5xx or 429 (default: " +
                           std::to_string(kDefaultRetries) + ")");
    command.add_option("--stall-timeout", raw.stall_timeout,
                       "seconds under 1 KiB/s (or unanswered) before a photo, the route "
                       "lookup or a list counts as timed out (default: " +
                           std::to_string(kDefaultStallTimeoutSeconds) + ")");
    command.add_option("--cacert", raw.cacert,
                       "trust the CA certificates of this PEM file for https, instead of "
                       "the system's (default: $CURL_CA_BUNDLE, else $SSL_CERT_DIR as "
                       "--capath, else $SSL_CERT_FILE, else the system's)");
    command.add_option("--capath", raw.capath,
                       "trust the CA certificates of this folder (hashed names, as "
                       "c_rehash makes them) for https");
    command.add_flag("-k,--insecure", options.insecure,
                     "do not check the certificates of https servers (a warning on every run)");
  }

  void add_download_options(CliOptions& options) {
    download->add_option("QQ", options.qq, "QQ number (1 to 10 digits)")->required();
    download->add_option("ALBUM_ID", options.album_ids, "albums to download (see `albums`)");
    download->add_flag("--all", options.all, "every public album of the account");
    download->add_option("-o,--output", options.output_dir,
                         "folder that receives QQ/album/photo.jpg, made when missing (default: .)");
    download->add_option("--name-by", raw.name_by, "photo file names: name or id (default: name)");
    download->add_option(
        "-j,--jobs", raw.jobs,
        "photos fetched at once, 1 to " + std::to_string(kMaxJobs) + ", or auto: start at " +
            std::to_string(kAutoJobsStart) + " and add more while the rate rises, up to " +
            std::to_string(kAutoJobsMax) + "; over HTTP/2 " + std::to_string(kAutoStreamsMax) +
            " streams once the server shows it (default: auto)");
    download->add_option("--limit-rate", raw.limit_rate,
                         "overall byte rate, e.g. 500k or 2M (default: no limit)");
    download->add_flag("--no-progress", options.no_progress, "no live progress lines");
    download->add_flag("--json", options.json, "one JSON object per line per photo and album");
  }
};

ParseResult done_with(int status, std::string message) {
  ParseResult result;
  result.done = true;
  result.status = status;
  result.message = std::move(message);
  return result;
}

// One line that says what is wrong and where the help is: the subcommand's when one
// was given. The whole help would push the reason out of sight.
ParseResult usage_error(const CommandLine& line, const std::string& message) {
  std::string command = "qqalbum-cli";
  for (const CLI::App* sub : {line.albums, line.download}) {
    if (sub->parsed()) command += " " + sub->get_name();
  }
  return done_with(kExitUsage, "qqalbum-cli: " + message + "\nTry '" + command +
                                   " --help' for more information.\n");
}

// The help of the subcommand asked for, else of the program.
std::string help_text(const CommandLine& line) {
  std::string text;
  for (CLI::App* sub : {line.albums, line.download}) {
    if (sub->parsed()) text = sub->help();
  }
  return text.empty() ? line.app.help() : text;
}

// Lets CLI11 read argv; what to print and exit with when that ends the run (help,
// version, a usage error), nullopt when the options are to be checked.
std::optional<ParseResult> read_arguments(CommandLine& line, int argc, const char* const* argv) {
  try {
    line.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return done_with(kExitOk, line.app.help());
  } catch (const CLI::CallForVersion&) {
    return done_with(kExitOk, "qqalbum-cli " QQALBUM_VERSION "\n");
  } catch (const CLI::ParseError& error) {
    // Help of a subcommand arrives here too, with status 0.
    if (error.get_exit_code() == 0) return done_with(kExitOk, help_text(line));
    return usage_error(line, error.what());
  }
  return std::nullopt;
}

// Album IDs or --all, not both and not neither; repeated IDs dropped. "" or why not.
std::string check_album_choice(CliOptions& options) {
  if (options.all && !options.album_ids.empty()) return "give album IDs or --all, not both";
  if (!options.all && options.album_ids.empty()) return "give one or more album IDs, or --all";
  std::vector<std::string> unique;
  for (const std::string& id : options.album_ids) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  options.album_ids = std::move(unique);
  return {};
}

std::string read_name_by(const RawArguments& raw, CliOptions& options) {
  if (raw.name_by != "name" && raw.name_by != "id") {
    return "--name-by takes name or id, not: " + raw.name_by;
  }
  options.name_by_id = raw.name_by == "id";
  return {};
}

// --jobs within its limits. "" or why not.
std::string read_jobs(const RawArguments& raw, CliOptions& options) {
  const auto jobs =
      raw.jobs == "auto" ? std::optional<int>(kAutoJobs) : parse_count(raw.jobs, 1, kMaxJobs);
  if (!jobs) {
    return "--jobs takes auto or a number from 1 to " + std::to_string(kMaxJobs) +
           ", not: " + raw.jobs;
  }
  options.jobs = *jobs;
  return {};
}

// --retries and --stall-timeout within their limits. "" or why not.
std::string read_counts(const RawArguments& raw, CliOptions& options) {
  const auto retries = parse_count(raw.retries, 0, kMaxRetries);
  if (!retries) {
    return "--retries takes a number from 0 to " + std::to_string(kMaxRetries) +
           ", not: " + raw.retries;
  }
  options.retries = *retries;
  const auto stall = parse_count(raw.stall_timeout, 1, kMaxStallTimeoutSeconds);
  if (!stall) {
    return "--stall-timeout takes seconds from 1 to " + std::to_string(kMaxStallTimeoutSeconds) +
           ", not: " + raw.stall_timeout;
  }
  options.stall_timeout_seconds = *stall;
  return {};
}

// --limit-rate, when given. "" or why not.
std::string read_rate(const CommandLine& line, CliOptions& options) {
  if (line.download->count("--limit-rate") == 0) return {};
  const auto rate = parse_rate(line.raw.limit_rate);
  if (!rate) {
    return "--limit-rate takes bytes per second such as 500k or 2M, not: " + line.raw.limit_rate;
  }
  options.limit_rate = *rate;
  return {};
}

// --cacert and --capath, when given: not empty. Then the CA file and folder the run
// will trust, given or named by the environment: a trust file that cannot be used
// would fail every photo one by one, after the lists and the album folders. "" or why
// not.
std::string read_trust(const CommandLine& line, const CLI::App& used, CliOptions& options) {
  if (used.count("--cacert") > 0) {
    if (line.raw.cacert.empty()) return "--cacert needs a file";
    options.cacert = line.raw.cacert;
  }
  if (used.count("--capath") > 0) {
    if (line.raw.capath.empty()) return "--capath needs a folder";
    options.capath = line.raw.capath;
  }
  return printable(trust_problem(tls_trust_from(options.cacert, options.capath, options.insecure)));
}

std::string read_output(const CliOptions& options) {
  if (options.output_dir.empty()) return "--output needs a folder";
  return check_output_dir(options.output_dir);
}

// Everything the download command takes beyond the QQ number, in the order the
// messages are given. "" or the first reason to refuse the command line.
std::string check_download(const CommandLine& line, CliOptions& options) {
  std::string why = check_album_choice(options);
  if (why.empty()) why = read_name_by(line.raw, options);
  if (why.empty()) why = read_jobs(line.raw, options);
  if (why.empty()) why = read_counts(line.raw, options);
  if (why.empty()) why = read_rate(line, options);
  if (why.empty()) why = read_trust(line, *line.download, options);
  if (why.empty()) why = read_output(options);
  return why;
}

// The command, the QQ number, the hosts and (for a download) the rest. "" or why not.
std::string check_command(const CommandLine& line, CliOptions& options) {
  if (line.albums->parsed()) options.command = Command::albums;
  if (line.download->parsed()) options.command = Command::download;
  if (!valid_qq_number(options.qq)) return "not a QQ number (1 to 10 digits): " + options.qq;
  const CLI::App* used = options.command == Command::albums ? line.albums : line.download;
  if (used->count("--route-host") > 0) options.route_host = line.raw.route_host;
  if (used->count("--page-host") > 0) options.page_host = line.raw.page_host;
  if (options.command == Command::albums) {
    std::string why = read_counts(line.raw, options);
    if (why.empty()) why = read_trust(line, *line.albums, options);
    return why;
  }
  return check_download(line, options);
}

}  // namespace

bool valid_qq_number(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> parse_rate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  double whole = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + (text[i] - '0');
    digits = true;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    double scale = 0.1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      whole += (text[i] - '0') * scale;
      scale /= 10;
      digits = true;
      ++i;
    }
  }
  if (!digits) return std::nullopt;
  double factor = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k':
      case 'K':
        factor = 1024.0;
        break;
      case 'm':
      case 'M':
        factor = 1024.0 * 1024.0;
        break;
      case 'g':
      case 'G':
        factor = 1024.0 * 1024.0 * 1024.0;
        break;
      default:
        return std::nullopt;
    }
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  const double bytes = std::floor(whole * factor);
  if (!(bytes >= 1) || bytes > static_cast<double>(kMaxRate)) return std::nullopt;
  return static_cast<std::int64_t>(bytes);
}

std::string check_output_dir(const std::string& dir) {
  std::error_code error;
  auto status = std::filesystem::status(dir, error);
  if (!std::filesystem::exists(status)) {
    // A missing folder is made, parents and all, as downloaders do; a file in the way
    // or a parent without write permission is named in the message.
    error.clear();
    std::filesystem::create_directories(dir, error);
    if (error) return "cannot create output folder " + dir + ": " + error.message();
    status = std::filesystem::status(dir, error);
  }
  if (error || !std::filesystem::exists(status)) return "output folder does not exist: " + dir;
  switch (check_save_folder(dir)) {
    case FailureKind::none:
      return {};
    case FailureKind::no_folder:
      return "output folder is not a folder: " + dir;
    case FailureKind::read_only:
      return "output folder is not writable (read-only, or no write permission): " + dir;
    case FailureKind::disk_full:
      return "output folder is not writable (the disk is full): " + dir;
    case FailureKind::out_of_descriptors:
      return "output folder is not writable (too many open files): " + dir;
    default:
      return "output folder is not writable: " + dir;
  }
}

ParseResult parse_cli(int argc, const char* const* argv) {
  ParseResult result;
  CommandLine line(result.options);
  if (auto ended = read_arguments(line, argc, argv)) return std::move(*ended);
  if (const std::string why = check_command(line, result.options); !why.empty()) {
    return usage_error(line, why);
  }
  return result;
}

}  // namespace qqalbum::cli
