#include "cli/cli_main.h"

#include "catalogue/album_list.h"
#include "catalogue/photo_list.h"
#include "cli/album_table.h"
#include "cli/cli_options.h"
#include "cli/download_run.h"
#include "cli/interrupt_pump.h"

namespace qqalbum::cli {

namespace {

int run_albums(const CliOptions& options, const ServiceHosts& hosts, std::ostream& out,
               std::ostream& err, const InterruptPump& pump) {
  const auto rows = fetch_album_rows(hosts, options.qq);
  if (pump.interrupted()) {
    err << "qqalbum-cli: interrupted\n";
    return kExitInterrupted;
  }
  if (!rows) {
    err << "qqalbum-cli: cannot list the albums of " << options.qq << '\n';
    return kExitNotListed;
  }
  out << (options.json ? album_json(*rows) : album_table(*rows));
  out.flush();
  return kExitOk;
}

}  // namespace

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const ServiceHosts& built_in, bool err_is_terminal,
            const volatile std::sig_atomic_t* abort) {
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
  // Every request to the service waits through this pump, so Ctrl-C ends it early.
  ScopedInterruptPump installed(abort);
  if (options.command == Command::albums) {
    return run_albums(options, *hosts, out, err, installed.pump());
  }

  Catalogue catalogue;
  catalogue.albums = [&] { return fetch_album_rows(*hosts, options.qq); };
  catalogue.photos = [&](const std::string& album_id) {
    return fetch_photo_list(*hosts, options.qq, album_id);
  };
  const OutputMode mode = options.json                                ? OutputMode::json
                          : (err_is_terminal && !options.no_progress) ? OutputMode::live
                                                                      : OutputMode::plain;
  RunReport report(out, err, mode);
  return run_download(options, catalogue, report, err, abort);
}

}  // namespace qqalbum::cli
