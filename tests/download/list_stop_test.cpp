// A stop of an account run while a list of the largest size it takes is being read:
// the album list on the run's thread, a photo list on a list thread. Reading such a
// reply takes seconds; the run must give it up, not finish it and then stop.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/album_list.h"
#include "catalogue/photo_list.h"
#include "download/account_download.h"
#include "net/event_pump.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

using testing::RawListener;
using testing::TempDir;

class QuietObserver final : public AccountObserver {
 public:
  void album_skipped(const std::string&, const std::string&, const std::string&) override {}
  void album_failed(const std::string&, const std::string&, const std::string&, FailureKind,
                    long) override {}
  int album_started(const std::string&, const std::string&, const std::string&, int) override {
    ++started;
    return 0;
  }
  void photo(int, const PhotoEnd&) override {}
  void album_finished(int) override {}

  std::atomic<int> started{0};
};

// An album list naming album "A" and then kMaxAlbums - 1 more, or a photo list of
// kMaxAccountListPhotos entries with a name and a URL: each the most its cap lets through.
std::string largest_album_list() {
  std::string list = "<data><album><id>A</id><n>A</n><c>http://h/c</c></album>";
  const std::string album =
      "<album><i>1</i><n>an album</n><c>http://h/c</c><d/><e/><f>3</f></album>";
  list.reserve(kMaxAlbums * album.size() + 64);
  for (std::size_t i = 1; i < kMaxAlbums; ++i) list += album;
  list += "</data>";
  return list;
}

std::string largest_photo_list() {
  const std::string pic = "<pic><a/><n>n</n><c/><d/><u>http://h/p</u></pic>";
  std::string list = "<data>";
  list.reserve(kMaxAccountListPhotos * pic.size() + 16);
  for (std::size_t i = 0; i < kMaxAccountListPhotos; ++i) list += pic;
  list += "</data>";
  return list;
}

// The run is stopped once the listener has the list's request: the reply still comes
// whole (no event pump gives the request up here), so the stop meets the run while it
// reads that reply. The run returns interrupted, and the list it was reading was given
// up, not read to its end.
TEST(ListStop, AStopWhileALargeListIsReadGivesItUp) {
  sim::AlbumService service;
  ASSERT_TRUE(service.start());
  RawListener server;
  ASSERT_NE(server.port(), 0);
  service.set_advertised_host("127.0.0.1:" + std::to_string(server.port()));
  const ServiceHosts route{service.host_port(), service.host_port()};

  struct Case {
    const char* name;
    bool album_list;  // else album "A"'s photo list is the large one
  };
  for (const Case& c : {Case{"album list", true}, Case{"photo list", false}}) {
    SCOPED_TRACE(c.name);
    // Every request to the listener gets the large list; for the photo list case the
    // album list is small and names "A".
    const std::string small_albums =
        "<data><album><id>A</id><n>A</n><c>http://h/c</c></album></data>";
    const std::string large = c.album_list ? largest_album_list() : largest_photo_list();
    if (c.album_list) {
      server.set_reply(RawListener::reply("200 OK", "", large));
    } else {
      server.set_replies({RawListener::reply("200 OK", "", small_albums),
                          RawListener::reply("200 OK", "", large)});
    }
    const std::size_t requests_before = server.requests().size();
    const std::size_t list_request = requests_before + (c.album_list ? 1 : 2);
    const auto keep_going = [&] { return server.requests().size() < list_request; };

    AccountCatalogue catalogue = account_catalogue(route, "10001");
    // The listener answers one connection at a time: none opened ahead to hold it.
    catalogue.open_ahead = nullptr;
    std::mutex mutex;
    std::optional<bool> albums_came;     // whether the album list gave rows
    std::vector<PhotoList> photo_lists;  // as the list threads got them
    const auto albums = catalogue.albums;
    catalogue.albums = [&, albums] {
      auto rows = albums();
      std::lock_guard lock(mutex);
      albums_came = rows.has_value();
      return rows;
    };
    const auto photos = catalogue.photos;
    catalogue.photos = [&, photos](const std::string& id) {
      PhotoList list = photos(id);
      PhotoList seen;
      seen.status = list.status;
      seen.stopped = list.stopped;
      seen.photos.resize(list.photos.size());  // only the count is compared
      std::lock_guard lock(mutex);
      photo_lists.push_back(std::move(seen));
      return list;
    };

    TempDir output;
    AccountSettings s;
    s.qq = "10001";
    s.all = true;
    s.output_dir = output.path().string();
    s.transfer.jobs = 1;
    s.transfer.retries = 0;
    QuietObserver observer;
    const AccountOutcome outcome = run_account_download(s, catalogue, observer, keep_going);

    EXPECT_TRUE(outcome.interrupted);
    EXPECT_FALSE(outcome.album_list_failed);
    EXPECT_EQ(observer.started, 0);
    ASSERT_TRUE(albums_came.has_value());
    if (c.album_list) {
      // Given up while read: no rows, and no photo list asked for.
      EXPECT_FALSE(*albums_came);
      EXPECT_TRUE(photo_lists.empty());
    } else {
      EXPECT_TRUE(*albums_came);
      ASSERT_EQ(photo_lists.size(), 1u);
      EXPECT_TRUE(photo_lists[0].stopped);
      EXPECT_TRUE(photo_lists[0].photos.empty());
    }
  }
}

// A photo list waiting out a Retry-After of a minute: a stop ends the wait, as Ctrl-C
// does in qqalbum-cli, whose event pump gives its waits up on the same test; the list is
// not asked for again.
TEST(ListStop, AStopEndsAListsBackOff) {
  sim::AlbumService service;
  ASSERT_TRUE(service.start());
  RawListener server;
  ASSERT_NE(server.port(), 0);
  service.set_advertised_host("127.0.0.1:" + std::to_string(server.port()));
  const ServiceHosts route{service.host_port(), service.host_port()};
  server.set_replies(
      {RawListener::reply("200 OK", "",
                          "<data><album><id>A</id><n>A</n><c>http://h/c</c></album></data>"),
       RawListener::reply("503 Service Unavailable", "Retry-After: 60\r\n", "busy")});
  // Stopped once the photo list's first answer was asked for.
  const auto keep_going = [&] { return server.requests().size() < 2; };
  BlockingEventPump pump([&] { return !keep_going(); });
  ScopedEventPump installed(pump);

  AccountCatalogue catalogue = account_catalogue(route, "10001");
  catalogue.open_ahead = nullptr;
  TempDir output;
  AccountSettings s;
  s.qq = "10001";
  s.all = true;
  s.output_dir = output.path().string();
  s.transfer.jobs = 1;
  s.transfer.retries = 3;
  QuietObserver observer;
  const AccountOutcome outcome = run_account_download(s, catalogue, observer, keep_going);

  EXPECT_TRUE(outcome.interrupted);
  EXPECT_EQ(observer.started, 0);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace qqalbum
