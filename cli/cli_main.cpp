#include "cli/cli_main.h"

#include <mutex>

#include "catalogue/album_list.h"
#include "catalogue/photo_list.h"
#include "catalogue/route_lookup.h"
#include "cli/album_table.h"
#include "cli/cli_options.h"
#include "cli/download_run.h"
#include "net/event_pump.h"

namespace qqalbum::cli {

namespace {

// The account's route reply, fetched once for the whole run by whichever list asks
// first (the other list threads wait for it): every list of one account is served by
// the same two servers, and a lookup per album would cost a round trip each.
class RouteOnce {
 public:
  RouteOnce(const ServiceHosts& hosts, const std::string& qq) : hosts_(hosts), qq_(qq) {}

  // Both servers; a failed lookup (or one cut short by Ctrl-C) finds neither.
  const AccountRoute& get() {
    std::call_once(once_, [this] { route_ = lookup_account_route(hosts_, qq_); });
    return route_;
  }

 private:
  const ServiceHosts& hosts_;
  const std::string& qq_;
  std::once_flag once_;
  AccountRoute route_;
};

int run_albums(const CliOptions& options, const ServiceHosts& hosts, std::ostream& out,
               std::ostream& err, const volatile std::sig_atomic_t* abort) {
  const auto rows = fetch_album_rows(hosts, options.qq);
  if (abort != nullptr && *abort != 0) {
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
  // Every request to the service waits through this pump: a wait gives up once Ctrl-C
  // or SIGTERM has set the abort flag, and the request is then aborted, instead of
  // running on to its time limit.
  BlockingEventPump pump([abort] { return abort != nullptr && *abort != 0; });
  ScopedEventPump installed(pump);
  if (options.command == Command::albums) return run_albums(options, *hosts, out, err, abort);

  RouteOnce route(*hosts, options.qq);
  Catalogue catalogue;
  catalogue.albums = [&]() -> std::optional<std::vector<AlbumRow>> {
    const AccountRoute& servers = route.get();
    if (!servers.album_server) return std::nullopt;
    return fetch_album_rows_from(*servers.album_server, options.qq);
  };
  catalogue.photos = [&](const std::string& album_id) {
    const AccountRoute& servers = route.get();
    if (!servers.photo_server) return PhotoList{PhotoListStatus::no_server, {}};
    return fetch_photo_list_from(*servers.photo_server, options.qq, album_id);
  };
  const OutputMode mode = options.json                                ? OutputMode::json
                          : (err_is_terminal && !options.no_progress) ? OutputMode::live
                                                                      : OutputMode::plain;
  RunReport report(out, err, mode);
  return run_download(options, catalogue, report, err, abort);
}

}  // namespace qqalbum::cli
