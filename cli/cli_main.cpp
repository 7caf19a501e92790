#include "cli/cli_main.h"

#include "catalogue/album_list.h"
#include "cli/album_table.h"
#include "cli/cli_options.h"
#include "cli/exit_status.h"
#include "cli/run_report.h"
#include "cli/terminal_text.h"
#include "download/account_download.h"
#include "net/event_pump.h"
#include "net/tls_trust.h"

namespace qqalbum::cli {

namespace {

using AbortFlag = const volatile std::sig_atomic_t*;

// Widest cause of a failure that a message prints, in display columns.
constexpr std::size_t kMaxCauseColumns = 300;

bool aborted(AbortFlag abort) {
  return abort != nullptr && *abort != 0;
}

// Whom the run trusts over https: the options, else the environment as curl reads it.
TlsTrust trust(const CliOptions& options) {
  return tls_trust_from(options.cacert, options.capath, options.insecure);
}

// The retries, stall rule and trust of the run's requests, as the options say.
TransferSettings transfer_settings(const CliOptions& options) {
  TransferSettings settings;
  settings.jobs = options.jobs;
  settings.retries = options.retries;
  settings.limit_rate = options.limit_rate;
  settings.stall_timeout_seconds = options.stall_timeout_seconds;
  settings.trust = trust(options);
  return settings;
}

void warn_insecure(std::ostream& err) {
  err << "qqalbum-cli: warning: --insecure: the certificates of https servers are not "
         "checked, so anyone between here and them can change the photos\n";
}

int run_albums(const CliOptions& options, const ServiceHosts& hosts, std::ostream& out,
               std::ostream& err, AbortFlag abort) {
  if (options.insecure) warn_insecure(err);
  // The route lookup and the list go as a download's do: the same retries, back-off,
  // stall rule and trust.
  const AccountCatalogue catalogue = account_catalogue(hosts, options.qq, trust(options));
  catalogue.follow_settings(transfer_settings(options), [abort] { return !aborted(abort); });
  const std::optional<std::vector<AlbumRow>> rows = catalogue.albums();
  if (aborted(abort)) {
    err << "qqalbum-cli: interrupted\n";
    return kExitInterrupted;
  }
  if (!rows) {
    // The cause may name a host from the route reply: printed harmless and short.
    err << "qqalbum-cli: cannot list the albums of " << options.qq << ": "
        << elide_to_width(printable(catalogue.album_list_cause()), kMaxCauseColumns) << '\n';
    return kExitNotListed;
  }
  out << (options.json ? album_json(*rows) : album_table(*rows));
  out.flush();
  return kExitOk;
}

AccountSettings account_settings(const CliOptions& options) {
  AccountSettings settings;
  settings.qq = options.qq;
  settings.all = options.all;
  settings.album_ids = options.album_ids;
  settings.output_dir = options.output_dir;
  settings.name_by = options.name_by_id ? NameBy::photo_id : NameBy::photo_name;
  settings.transfer = transfer_settings(options);
  return settings;
}

OutputMode output_mode(const CliOptions& options, bool err_is_terminal) {
  if (options.json) return OutputMode::json;
  return err_is_terminal && !options.no_progress ? OutputMode::live : OutputMode::plain;
}

RunSummary run_summary(const AccountOutcome& outcome, int status) {
  RunSummary summary;
  summary.albums = outcome.albums;
  summary.skipped_albums = outcome.skipped_albums;
  summary.failed_albums = outcome.failed_albums;
  summary.photos = outcome.photos;
  summary.interrupted = outcome.interrupted;
  summary.exit_status = status;
  summary.connections = outcome.connections;
  summary.disk_full = outcome.disk_full;
  return summary;
}

// The end of a download on the terminal: a run that never started (account or album
// not listed) gets one message, any other the summary; returns the exit status.
int finish_download(const CliOptions& options, const AccountOutcome& outcome, RunReport& report,
                    std::ostream& err) {
  const int status = exit_status(outcome);
  if (!outcome.interrupted && outcome.album_list_failed) {
    err << "qqalbum-cli: cannot list the albums of " << options.qq;
    // The cause may name a host from the route reply: printed harmless and short.
    if (!outcome.album_list_cause.empty()) {
      err << ": " << elide_to_width(printable(outcome.album_list_cause), kMaxCauseColumns);
    }
    err << '\n';
    return status;
  }
  if (!outcome.interrupted && outcome.unknown_album) {
    err << "qqalbum-cli: no album " << printable(*outcome.unknown_album) << " in account "
        << options.qq << '\n';
    return status;
  }
  if (outcome.too_few_descriptors) {
    err << "qqalbum-cli: too few file descriptors: " << *outcome.too_few_descriptors
        << " free, one photo needs " << kDescriptorsForOnePhoto << " (see ulimit -n)\n";
    return status;
  }
  if (outcome.engine_failed) err << "qqalbum-cli: cannot set up the transfers\n";
  report.summary(run_summary(outcome, status));
  return status;
}

int run_download(const CliOptions& options, const ServiceHosts& hosts, std::ostream& out,
                 std::ostream& err, bool err_is_terminal, AbortFlag abort) {
  if (options.insecure) warn_insecure(err);
  RunReport report(out, err, output_mode(options, err_is_terminal));
  const AccountOutcome outcome = run_account_download(
      account_settings(options), account_catalogue(hosts, options.qq, trust(options)), report,
      [abort] { return !aborted(abort); });
  return finish_download(options, outcome, report, err);
}

}  // namespace

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const ServiceHosts& built_in, bool err_is_terminal, AbortFlag abort) {
  ParseResult parsed = parse_cli(argc, argv);
  if (parsed.done) {
    (parsed.status == kExitOk ? out : err) << parsed.message;
    return parsed.status;
  }
  const CliOptions& options = parsed.options;
  std::string why;
  const auto hosts = resolve_service_hosts(built_in, options.route_host, options.page_host, &why);
  if (!hosts) {
    err << "qqalbum-cli: " << why << '\n';
    return kExitUsage;
  }
  // Every request to the service waits through this pump: a wait gives up once Ctrl-C
  // or SIGTERM has set the abort flag, and the request is then aborted, instead of
  // running on to its time limit.
  BlockingEventPump pump([abort] { return aborted(abort); });
  ScopedEventPump installed(pump);
  if (options.command == Command::albums) return run_albums(options, *hosts, out, err, abort);
  return run_download(options, *hosts, out, err, err_is_terminal, abort);
}

}  // namespace qqalbum::cli
