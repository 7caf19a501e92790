// The window under faults: one row per broken, hostile or missing reply, driven through
// the real MainWindow against the local album service (and a raw listener for bytes the
// service does not make), each row with its defined outcome. After every row the window
// is idle, nothing outside the save folder changed, no photo is truncated under its
// final name and every file that was there before is intact.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "tests/app/album_list_access.h"
#include "tests/app/fake_desktop_services.h"
#include "tests/app/window_under_test.h"
#include "tests/support/expected_texts.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

using namespace qqalbum;
namespace fs = std::filesystem;

namespace {

using qqalbum::testing::kDone;
using qqalbum::testing::kFailed;
using qqalbum::testing::kNoAlbumFolder;
// The public album of the sample account.
constexpr const char* kScenery = "V13Rf0a12bcD";
constexpr const char* kSceneryPhotos = "/photo/10001/V13Rf0a12bcD/";
constexpr const char* kSceneryList = "/http_staload.cgi?10001/";
// The list a load row asks for after the sample account's five albums are shown.
constexpr const char* kOtherList = "/10002/16";
// A stall longer than the request engine's 90-second limit.
constexpr int kPastTheLimitMs = 120000;

// The load status texts the rows expect, from the tests' copy of the window's texts.
const std::string kLoadedTexts[] = {qqalbum::testing::loaded(0),  qqalbum::testing::loaded(1),
                                    qqalbum::testing::loaded(2),  qqalbum::testing::loaded(5),
                                    qqalbum::testing::loaded(14), qqalbum::testing::loaded(100000)};
const char* const kLoaded0 = kLoadedTexts[0].c_str();
const char* const kLoaded1 = kLoadedTexts[1].c_str();
const char* const kLoaded2 = kLoadedTexts[2].c_str();
const char* const kLoaded14 = kLoadedTexts[4].c_str();
const char* const kLoaded100000 = kLoadedTexts[5].c_str();
using qqalbum::testing::kLoadListFailed;
using qqalbum::testing::kLoadNoAlbumServer;
using qqalbum::testing::kLoadRouteFailed;
using qqalbum::testing::kLoadStopped;
const std::string kLoadRoute500Text = qqalbum::testing::load_route_status(500);
const char* const kLoadRoute500 = kLoadRoute500Text.c_str();

QString utf8(const std::string& text) {
  return QString::fromStdString(text);
}

// A loopback port that refuses connections: bound, never listening, held for the run
// so no other socket takes it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What a row's fault step can reach.
struct Env {
  sim::AlbumService& service;
  testing::RawListener& raw;
  std::string refusing_host;  // host:port that refuses connections
  fs::path outside_file;      // a file beside the save folder, never to be copied in
  bool restart_service = false;

  std::string service_url(const std::string& path) const {
    return "http://" + service.host_port() + path;
  }
  void fault(const std::string& prefix, const sim::Fault& f) { service.set_fault(prefix, f); }
  // Requests under `prefix` are sent on to the raw listener, which answers `reply`.
  void raw_reply(const std::string& prefix, std::string reply) {
    raw.set_reply(std::move(reply));
    fault(prefix, redirect(raw.url("/canned")));
  }
  // A stalled reply keeps a service thread until the service stops: restart it after.
  void stall(const std::string& prefix) {
    sim::Fault f;
    f.stall_ms = kPastTheLimitMs;
    fault(prefix, f);
    restart_service = true;
  }
  void stop_service() {
    service.stop();
    restart_service = true;
  }

  static sim::Fault redirect(const std::string& url) {
    sim::Fault f;
    f.redirect_to = url;
    return f;
  }
  static sim::Fault status(int code) {
    sim::Fault f;
    f.status = code;
    return f;
  }
  static sim::Fault cut(std::int64_t bytes) {
    sim::Fault f;
    f.cut_after = bytes;
    return f;
  }
  static sim::Fault lie_length(std::int64_t bytes) {
    sim::Fault f;
    f.lie_length = bytes;
    return f;
  }
  static sim::Fault gzip() {
    sim::Fault f;
    f.gzip = true;
    return f;
  }
  static sim::Fault no_length() {
    sim::Fault f;
    f.no_content_length = true;
    return f;
  }
};

const std::string kErrorPage =
    "<html><head><title>500 Internal Server Error</title></head>"
    "<body><h1>服务器内部错误</h1></body></html>\n";
const std::string kNotFoundPage =
    "<html><head><title>404 Not Found</title></head><body><p>页面不存在<br></p></body></html>\n";

std::string album_element(const std::string& id, const std::string& name) {
  return "<album><id>" + id + "</id><name>" + name +
         "</name><cover></cover><createtime>1680321600</createtime><desc></desc><num>1</num>"
         "</album>\n";
}

// Bytes no parser makes sense of: zero bytes, stray '<' and high bytes, fixed seed.
std::string binary_garbage() {
  std::mt19937 random(20240601u);
  std::string bytes(256 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// One album, then an element nested a million levels deep.
std::string deeply_nested_list() {
  constexpr int kDepth = 1000000;
  std::string xml = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<albums>\n" +
                    album_element("deep1", "deep") + "<deep>";
  xml.reserve(xml.size() + kDepth * 7 + 32);
  for (int i = 0; i < kDepth; ++i) xml += "<x>";
  for (int i = 0; i < kDepth; ++i) xml += "</x>";
  return xml + "</deep>\n</albums>\n";
}

std::string hundred_thousand_albums() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<albums>\n";
  for (int i = 1; i <= 100000; ++i) {
    xml += album_element("big" + std::to_string(i), "album " + std::to_string(i));
  }
  return xml + "</albums>\n";
}

// A route reply of 100,000 photo-list tags: the first names `first`, the rest `rest`.
std::string hundred_thousand_route_tags(const std::string& first, const std::string& rest) {
  std::string reply = "<s>" + first + "</s>";
  for (int i = 1; i < 100000; ++i) reply += "<s>" + rest + "</s>";
  return reply;
}

std::string ok(const std::string& body) {
  return testing::RawListener::reply("200 OK", "Content-Type: text/xml\r\n", body);
}

enum class Act { load, download };

// One fault and what the user is left with.
struct FaultRow {
  const char* name = "";
  Act act = Act::load;
  const char* account = "";  // loaded first: the list the row starts from
  const char* target = "";   // load: the number typed; download: the album ID selected
  std::function<void(Env&)> fault;
  std::string status;                // the status pane afterwards
  int rows = -1;                     // rows shown afterwards; -1: the earlier list, unchanged
  const char* album_folder = "";     // the only place new files may appear, under the save
                                     // folder; "" for none at all
  int new_files = 0;                 // how many
  std::string error_page;            // a whole error page a photo may be saved as
  bool close_while_waiting = false;  // the window is closed while the request stalls
  bool by_photo_id = false;
  const char* message_box = nullptr;
  const char* last_album_id = nullptr;  // ID of the last row shown, when the row says
};

FaultRow load(const char* name, const char* typed, std::function<void(Env&)> fault,
              const char* status, int rows = -1) {
  FaultRow row;
  row.name = name;
  row.act = Act::load;
  row.account = sim::kSampleQq;
  row.target = typed;
  row.fault = std::move(fault);
  row.status = status;
  row.rows = rows;
  return row;
}

FaultRow download(const char* name, const char* account, const char* album,
                  std::function<void(Env&)> fault, const char* status,
                  const char* album_folder = "", int new_files = 0) {
  FaultRow row;
  row.name = name;
  row.act = Act::download;
  row.account = account;
  row.target = album;
  row.fault = std::move(fault);
  row.status = status;
  row.album_folder = album_folder;
  row.new_files = new_files;
  return row;
}

void no_fault(Env&) {}

std::vector<FaultRow> fault_rows() {
  std::vector<FaultRow> rows;
  const auto add = [&rows](FaultRow row) -> FaultRow& { return rows.emplace_back(std::move(row)); };
  using F = Env;

  // The album list load, from the sample account's five albums to account 10002: a load
  // that keeps the five says why.
  add(load(
      "load: route server refuses", "10002", [](Env& e) { e.stop_service(); }, kLoadRouteFailed));
  add(load(
      "load: album list server refuses", "10002",
      [](Env& e) { e.service.set_advertised_host(e.refusing_host); }, kLoadListFailed));
  add(load("load: route reply without tags", sim::kNoRouteQq, no_fault, kLoadNoAlbumServer));
  add(load(
          "load: route stalls past the limit, window closed", "10002",
          [](Env& e) { e.stall("/GetRoute"); }, kLoadStopped))
      .close_while_waiting = true;
  add(load(
          "load: album list stalls past the limit, window closed", "10002",
          [](Env& e) { e.stall(kOtherList); }, kLoadStopped))
      .close_while_waiting = true;
  add(load(
      "load: route 404 with its body", "10002",
      [](Env& e) { e.fault("/GetRoute", F::status(404)); }, kLoaded2, 2));
  add(load(
      "load: route 500 with an error page", "10002",
      [](Env& e) {
        e.raw_reply("/GetRoute",
                    testing::RawListener::reply("500 Internal Server Error",
                                                "Content-Type: text/html\r\n", kErrorPage));
      },
      kLoadRoute500));
  add(load(
      "load: album list 404 with an error page", "10002",
      [](Env& e) {
        e.raw_reply(kOtherList, testing::RawListener::reply(
                                    "404 Not Found", "Content-Type: text/html\r\n", kNotFoundPage));
      },
      kLoaded0, 0));
  add(load(
      "load: album list 500 with its body", "10002",
      [](Env& e) { e.fault(kOtherList, F::status(500)); }, kLoaded2, 2));
  add(load(
      "load: album list cut short", "10002", [](Env& e) { e.fault(kOtherList, F::cut(100)); },
      kLoadListFailed));
  add(load(
      "load: album list Content-Length larger than its body", "10002",
      [](Env& e) { e.fault(kOtherList, F::lie_length(1000000)); }, kLoadListFailed));
  add(load(
      "load: album list without Content-Length", "10002",
      [](Env& e) { e.fault(kOtherList, F::no_length()); }, kLoaded2, 2));
  // The request engine asks for no encoding: a gzip body it was not asked for stays
  // compressed, which is no XML.
  add(load(
      "load: album list gzip body", "10002", [](Env& e) { e.fault(kOtherList, F::gzip()); },
      kLoaded0, 0));
  add(load(
      "load: album list redirect loop", "10002",
      [](Env& e) { e.fault(kOtherList, F::redirect(e.service_url(kOtherList))); },
      kLoadListFailed));
  add(load(
      "load: album list redirect to a file: URL", "10002",
      [](Env& e) { e.fault(kOtherList, F::redirect("file://" + e.outside_file.string())); },
      kLoadListFailed));
  add(load(
      "load: album list of 1 GiB", "10002",
      [](Env& e) { e.fault(kOtherList, F::redirect(e.service_url("/blob/1073741824.jpg"))); },
      kLoadListFailed));
  add(load("load: album list not XML", sim::kNotXmlQq, no_fault, kLoaded0, 0));
  add(load(
      "load: album list binary garbage", "10002",
      [](Env& e) { e.raw_reply(kOtherList, ok(binary_garbage())); }, kLoaded0, 0));
  add(load(
          "load: album list nested 1,000,000 deep", "10002",
          [](Env& e) { e.raw_reply(kOtherList, ok(deeply_nested_list())); }, kLoaded1, 1))
      .last_album_id = "deep1";
  add(load(
          "load: album list of 100,000 albums", "10002",
          [](Env& e) { e.raw_reply(kOtherList, ok(hundred_thousand_albums())); }, kLoaded100000,
          100000))
      .last_album_id = "big100000";

  // The download of the sample account's public album: the route and the photo list.
  const char* folder = "10001/风景";
  add(download("download: no fault", sim::kSampleQq, kScenery, no_fault, kDone, folder, 5));
  add(download(
      "download: route server refuses", sim::kSampleQq, kScenery, [](Env& e) { e.stop_service(); },
      kFailed));
  add(download(
      "download: photo list server refuses", sim::kSampleQq, kScenery,
      [](Env& e) { e.service.set_advertised_host(e.refusing_host); }, kFailed));
  add(download(
      "download: route reply without tags", sim::kSampleQq, kScenery,
      [](Env& e) {
        e.fault("/GetRoute",
                F::redirect(e.service_url("/GetRoute?UIN=" + std::string(sim::kNoRouteQq))));
      },
      kFailed));
  add(download(
      "download: route reply with 100,000 <s> tags, the first taken", sim::kSampleQq, kScenery,
      [](Env& e) {
        e.raw_reply("/GetRoute",
                    ok(hundred_thousand_route_tags(e.service.host_port(), e.refusing_host)));
      },
      kDone, folder, 5));
  add(download(
          "download: route stalls past the limit, window closed", sim::kSampleQq, kScenery,
          [](Env& e) { e.stall("/GetRoute"); }, kFailed))
      .close_while_waiting = true;
  add(download(
          "download: photo list stalls past the limit, window closed", sim::kSampleQq, kScenery,
          [](Env& e) { e.stall(kSceneryList); }, kFailed))
      .close_while_waiting = true;
  add(download(
      "download: photo list 404 with an error page", sim::kSampleQq, kScenery,
      [](Env& e) {
        e.raw_reply(kSceneryList,
                    testing::RawListener::reply("404 Not Found", "Content-Type: text/html\r\n",
                                                kNotFoundPage));
      },
      kDone, folder, 0));
  add(download(
      "download: photo list 500 with its body", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryList, F::status(500)); }, kDone, folder, 5));
  add(download(
      "download: photo list cut short", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryList, F::cut(100)); }, kFailed));
  add(download(
      "download: photo list Content-Length larger than its body", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryList, F::lie_length(1000000)); }, kFailed));
  add(download(
      "download: photo list gzip body", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryList, F::gzip()); }, kDone, folder, 0));
  add(download(
      "download: photo list redirect loop", sim::kSampleQq, kScenery,
      [](Env& e) {
        e.fault(kSceneryList, F::redirect(e.service_url(std::string(kSceneryList) + kScenery)));
      },
      kFailed));
  add(download(
      "download: photo list redirect to a file: URL", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryList, F::redirect("file://" + e.outside_file.string())); },
      kFailed));
  add(download(
      "download: photo list of 1 GiB", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryList, F::redirect(e.service_url("/blob/1073741824.jpg"))); },
      kFailed));
  add(download(
      "download: photo list binary garbage", sim::kSampleQq, kScenery,
      [](Env& e) { e.raw_reply(kSceneryList, ok(binary_garbage())); }, kDone, folder, 0));

  // The photos themselves: a failed photo is passed over and the run still completes.
  add(download(
      "photos: server refuses", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryPhotos, F::redirect("http://" + e.refusing_host + "/1.jpg")); },
      kDone, folder, 0));
  add(download(
      "photos: 404 with their bodies", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryPhotos, F::status(404)); }, kDone, folder, 5));
  add(download(
          "photos: 500 with an error page", sim::kSampleQq, kScenery,
          [](Env& e) {
            e.raw_reply(kSceneryPhotos,
                        testing::RawListener::reply("500 Internal Server Error",
                                                    "Content-Type: text/html\r\n", kErrorPage));
          },
          kDone, folder, 5))
      .error_page = kErrorPage;
  add(download(
      "photos: cut short", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryPhotos, F::cut(1000)); }, kDone, folder, 0));
  add(download(
      "photos: Content-Length larger than the body", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryPhotos, F::lie_length(10000000)); }, kDone, folder, 0));
  add(download(
      "photos: without Content-Length", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryPhotos, F::no_length()); }, kDone, folder, 5));
  add(download(
      "photos: gzip bodies", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryPhotos, F::gzip()); }, kDone, folder, 5));
  add(download(
      "photos: redirect loop", sim::kSampleQq, kScenery,
      [](Env& e) {
        e.fault(kSceneryPhotos, F::redirect(e.service_url(std::string(kSceneryPhotos) + "1.jpg")));
      },
      kDone, folder, 0));
  add(download(
      "photos: redirect to a file: URL", sim::kSampleQq, kScenery,
      [](Env& e) { e.fault(kSceneryPhotos, F::redirect("file://" + e.outside_file.string())); },
      kDone, folder, 0));

  // Route replies that try to reach the wire or flood the cookie store.
  add(load(
      "load: bare CR after the port in the route address", "10002",
      [](Env& e) {
        const std::string host = e.service.host_port();
        e.raw_reply("/GetRoute", ok("<p>" + host + "\rX-Injected: 1</p><s>" + host + "</s>"));
      },
      kLoadListFailed));
  add(download(
      "download: bare CR after the port in the route address", sim::kSampleQq, kScenery,
      [](Env& e) {
        const std::string host = e.service.host_port();
        e.raw_reply("/GetRoute", ok("<p>" + host + "</p><s>" + host + "\rX-Injected: 1</s>"));
      },
      kFailed));
  add(download(
      "download: route reply with 10,000 Set-Cookie lines", sim::kSampleQq, kScenery,
      [](Env& e) {
        const std::string host = e.service.host_port();
        std::string cookies;
        for (int i = 0; i < 10000; ++i) {
          cookies += "Set-Cookie: flood" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
        }
        e.raw_reply("/GetRoute", testing::RawListener::reply(
                                     "200 OK", cookies, "<p>" + host + "</p><s>" + host + "</s>"));
      },
      kDone, folder, 5));

  // Hostile names from the service (account 10003).
  // Every photo but the one without a URL: a name no file can hold gives way to the
  // photo ID, an ID no file can hold to a number.
  add(download("hostile photo names, by name", sim::kHostileQq, "h01", no_fault, kDone, "10003/h01",
               14));
  add(download("hostile photo names, by ID", sim::kHostileQq, "h01", no_fault, kDone, "10003/h01",
               14))
      .by_photo_id = true;
  const struct {
    const char* name;
    const char* album;
    const char* folder;
  } hostile_albums[] = {
      {"album name ../evil", "h02", "10003/h02"},   {"album name /etc/x", "h03", "10003/h03"},
      {"album name a\\b", "h04", "10003/h04"},      {"album name ..", "h05", "10003/h05"},
      {"album name .", "h06", "10003/h06"},         {"album name empty", "h07", "10003"},
      {"album name 300 bytes", "h08", "10003/h08"}, {"album name only blanks", "h12", "10003"},
  };
  for (const auto& h : hostile_albums) {
    add(download(h.name, sim::kHostileQq, h.album, no_fault, kDone, h.folder, 2));
  }
  add(download("album name x/y and ID ../h11", sim::kHostileQq, "../h11", no_fault, kLoaded14))
      .message_box = kNoAlbumFolder;
  // Names some platform cannot hold though they look harmless, and long legal names. The
  // account folder is new here, so it is the rows' folder; the engine's tests name the
  // album folder (the album ID) exactly.
  add(download("album name CON, device and 240-byte photo names, by name", sim::kReservedQq, "r01",
               no_fault, kDone, "10008", 6));
  add(download("album name CON, device and 240-byte photo names, by ID", sim::kReservedQq, "r01",
               no_fault, kDone, "10008", 6))
      .by_photo_id = true;
  add(download("album name ending in a dot", sim::kReservedQq, "r02", no_fault, kDone, "10008", 2));
  return rows;
}

const std::vector<FaultRow>& table() {
  static const std::vector<FaultRow> rows = fault_rows();
  return rows;
}

// Every entry under `root`: relative path -> file bytes, or nullopt for a folder.
using Snapshot = std::map<std::string, std::optional<std::string>>;

Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_directory() && !it->is_symlink()) {
      out[relative] = std::nullopt;
    } else if (it->is_symlink()) {
      out[relative] = "symlink -> " + fs::read_symlink(it->path()).string();
    } else {
      out[relative] = testing::read_file_bytes(it->path());
    }
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file_bytes(path, bytes);
}

struct ListState {
  std::vector<QStringList> rows;
  std::vector<std::string> covers;
  bool operator==(const ListState&) const = default;
};

}  // namespace

class FaultMatrixTest : public QObject {
  Q_OBJECT

 private:
  sim::AlbumService service_;
  testing::RawListener raw_;
  RefusingPort refusing_;
  std::unique_ptr<testing::WindowUnderTest> under_test_;
  MainWindow* window_ = nullptr;
  QtEventPump* pump_ = nullptr;
  testing::FakeDesktopServices* desktop_ = nullptr;
  std::unique_ptr<testing::TempDir> temp_;

  fs::path save() const { return temp_->path() / "save"; }
  QString status() const { return window_->status_pane()->text(); }

  ListState list_state() const {
    ListState state;
    const MainWindow& w = *window_;
    for (int r = 0; r < testing::row_count(w); ++r) {
      state.rows.push_back({testing::cell_text(w, r, 0), testing::cell_text(w, r, 1),
                            testing::cell_text(w, r, 2), testing::cell_text(w, r, 3),
                            QString::number(testing::privacy_of(w, r))});
    }
    state.covers = cover_urls;
    return state;
  }

  // Files that were there before the row: beside the save folder, in it, in an
  // album folder the row writes to, and one with the name a photo will want.
  void seed_files() {
    write_file(temp_->path() / "outside.txt", "beside the save folder");
    write_file(save() / "seed.txt", "in the save folder");
    write_file(save() / "10001" / "风景" / "湖边.jpg", "an earlier 湖边");
    write_file(save() / "10003" / "h02" / "正常一.jpg", "an earlier 正常一");
    write_file(save() / "10003" / "正常二.jpg", "an earlier 正常二 in the account folder");
  }

  // Bytes a saved photo of `album` may hold: the service's photo n, or the row's page.
  std::vector<std::string> allowed_bodies(const FaultRow& row) const {
    std::vector<std::string> bodies;
    for (int n = 1;; ++n) {
      const std::string body =
          service_.expected_body("/photo/" + std::string(row.account) + "/" + row.target + "/" +
                                 std::to_string(n) + ".jpg");
      if (body.empty()) break;
      bodies.push_back(body);
    }
    return bodies;
  }

  void verify_files(const FaultRow& row, const Snapshot& before) {
    const Snapshot after = snapshot(temp_->path());
    // Everything that was there is still there, byte for byte.
    for (const auto& [path, bytes] : before) {
      const auto it = after.find(path);
      QVERIFY2(it != after.end(), qPrintable("gone: " + utf8(path)));
      QVERIFY2(it->second == bytes, qPrintable("changed: " + utf8(path)));
    }

    const std::string folder =
        row.album_folder[0] == '\0' ? "" : "save/" + std::string(row.album_folder);
    const std::vector<std::string> photos = allowed_bodies(row);
    std::vector<bool> photo_taken(photos.size(), false);
    int new_files = 0;
    for (const auto& [path, bytes] : after) {
      if (before.count(path)) continue;
      // New entries: only the album folder and what is inside it.
      QVERIFY2(!folder.empty() && (path == folder || path.rfind(folder + "/", 0) == 0),
               qPrintable("written outside its folder: " + utf8(path)));
      if (!bytes) continue;
      ++new_files;
      QVERIFY2(path.size() > 4 && path.compare(path.size() - 4, 4, ".jpg") == 0,
               qPrintable("not a photo: " + utf8(path)));
      // Whole: the service's photo (each one once), or a whole error page.
      if (!row.error_page.empty() && *bytes == row.error_page) continue;
      bool matched = false;
      for (std::size_t n = 0; n < photos.size() && !matched; ++n) {
        if (!photo_taken[n] && photos[n] == *bytes) {
          photo_taken[n] = true;
          matched = true;
        }
      }
      QVERIFY2(matched, qPrintable("not a whole photo: " + utf8(path) + " (" +
                                   QString::number(bytes->size()) + " bytes)"));
    }
    QCOMPARE(new_files, row.new_files);
  }

  // Loads the row's account and, for a download, selects its album and sets the folder.
  void prepare(const FaultRow& row) {
    window_->编辑框2->setText(row.account);
    window_->按钮_确定->click();
    QVERIFY(testing::row_count(*window_) > 0);
    window_->编辑框_保存路径->setText(utf8(save().string() + "/"));
    if (row.act == Act::download) {
      const QList<int> found = testing::rows_of_album(*window_, utf8(row.target));
      QCOMPARE(found.size(), 1);
      testing::select_row(*window_, found.first());
      (row.by_photo_id ? window_->单选框_照片ID : window_->单选框_照片名字)->setChecked(true);
    }
  }

 private slots:
  void initTestCase() {
    QVERIFY(service_.start());
    QVERIFY(raw_.port() != 0);
    QVERIFY(refusing_.port() != 0);
  }

  void init() {
    service_.clear_faults();
    service_.set_advertised_host("");
    under_test_ = std::make_unique<testing::WindowUnderTest>(service_.hosts());
    window_ = &under_test_->window();
    pump_ = &under_test_->pump();
    desktop_ = &under_test_->desktop();
    temp_ = std::make_unique<testing::TempDir>();
    seed_files();
  }

  void cleanup() {
    under_test_.reset();
    temp_.reset();
  }

  void fault_row_data() {
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < table().size(); ++i) {
      QTest::newRow(table()[i].name) << static_cast<int>(i);
    }
  }

  void fault_row() {
    QFETCH(int, index);
    const FaultRow& row = table()[static_cast<std::size_t>(index)];
    prepare(row);
    if (QTest::currentTestFailed()) return;
    const ListState list_before = list_state();
    const Snapshot files_before = snapshot(temp_->path());

    Env env{service_, raw_, refusing_.host_port(), temp_->path() / "outside.txt"};
    row.fault(env);
    {
      // The request stalls past its limit; closing the window gives it up at once.
      QTimer closer;
      int ticks = 0;
      if (row.close_while_waiting) {
        connect(&closer, &QTimer::timeout, window_, [&] {
          if (++ticks == 3) window_->close();
        });
        closer.start(10);
      }
      if (row.act == Act::load) {
        window_->编辑框2->setText(row.target);
        window_->按钮_确定->click();
      } else {
        window_->按钮2->click();
      }
    }
    service_.clear_faults();
    service_.set_advertised_host("");
    if (env.restart_service) {
      const int port = service_.port();
      service_.stop();
      QVERIFY(service_.start("127.0.0.1", port));
    }

    QCOMPARE(window_->is_closing(), row.close_while_waiting);
    QCOMPARE(status(), utf8(row.status));
    // Idle again.
    QVERIFY(window_->按钮_确定->isEnabled());
    QVERIFY(window_->按钮2->isEnabled());
    QVERIFY(!window_->按钮1->isEnabled());

    if (row.rows < 0) {
      QVERIFY(list_state() == list_before);
    } else {
      QCOMPARE(testing::row_count(*window_), row.rows);
      QCOMPARE(cover_urls.size(), static_cast<std::size_t>(row.rows));
    }
    if (row.last_album_id != nullptr) {
      QCOMPARE(testing::cell_text(*window_, testing::row_count(*window_) - 1, 3),
               utf8(row.last_album_id));
    }

    const auto expected_boxes =
        row.message_box == nullptr
            ? QVector<std::pair<QString, QString>>{}
            : QVector<std::pair<QString, QString>>{{utf8(row.message_box), utf8("友情提示")}};
    QCOMPARE(desktop_->message_boxes, expected_boxes);

    verify_files(row, files_before);
  }

  void cleanupTestCase() { service_.stop(); }
};

QTEST_MAIN(FaultMatrixTest)
#include "fault_matrix_test.moc"
