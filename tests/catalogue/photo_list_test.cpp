#include "catalogue/photo_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "catalogue/list_reply.h"
#include "tests/support/raw_listener.h"
#include "text/encoding.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {

// Shows a photo in a failure message.
void PrintTo(const PhotoEntry& p, std::ostream* os) {
  *os << "{" << p.name << ", " << p.url << ", " << p.id << ", " << p.ordinal << "}";
}

namespace {

using testing::RawListener;

// Children are read by position, whatever their names: 1 name, 4 URL, 10 ID.
std::string pic(const std::string& name, const std::string& url, const std::string& id) {
  return "<pic><n>" + name + "</n><d/><w/><u>" + url + "</u><h/><t/><s/><o/><k/><i>" + id +
         "</i></pic>";
}

TEST(PhotosFromReply, OnePhotoPerPicChildByPositionInDocumentOrder) {
  const std::string reply = "<?xml version=\"1.0\" encoding=\"gb2312\"?><photos><total>4</total>" +
                            pic("a", "http://h/1.jpg", "id1") + "<picture><n>x</n></picture>" +
                            pic(" b ", "http://h/2.jpg", "id2") + "<Pic><n>y</n></Pic>" +
                            // Fewer children: no URL and no ID, not the previous photo's values.
                            "<pic><n>c</n><d/><w/></pic>" + "<pic></pic>" + "</photos>";
  const PhotoList list = photos_from_reply(reply);
  EXPECT_EQ(list.status, PhotoListStatus::ok);
  EXPECT_EQ(list.photos, (std::vector<PhotoEntry>{{"a", "http://h/1.jpg", "id1", 1},
                                                  {" b ", "http://h/2.jpg", "id2", 2},
                                                  {"c", "", "", 3},
                                                  {"", "", "", 4}}));
}

TEST(PhotosFromReply, UnparsableOrEmptyListsHoldNoPhotos) {
  const struct {
    std::string reply;
    PhotoListStatus status;
  } cases[] = {
      {"<html><body><p>忙<br></p></body></html>", PhotoListStatus::unparsable},
      {"<photos><total>0</total></photos>", PhotoListStatus::ok},
      {"<photos><album><n>a</n></album></photos>", PhotoListStatus::ok},
  };
  for (const auto& c : cases) {
    const PhotoList list = photos_from_reply(c.reply);
    EXPECT_EQ(list.status, c.status) << c.reply;
    EXPECT_TRUE(list.photos.empty()) << c.reply;
  }
}

// A URL reaches the fetcher in the bytes the service sent it in; names and IDs leave
// as UTF-8 whatever the reply's encoding, and a utf-8 reply's name keeps the characters
// GBK cannot hold (the file name is made from it), while its ID stays as the text layer
// reads it (the key a saved photo is known by).
TEST(PhotosFromReply, UrlsKeepTheReplysOwnBytes) {
  const std::string gbk_url = utf8_to_ansi("http://h/img/照片.jpg");
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  const struct {
    const char* label;
    std::string reply;
    std::string url;
    std::string name = "名字";
    std::string id = "编号";
  } cases[] = {
      {"gb2312",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?><photos>" +
           pic(utf8_to_ansi("名字"), gbk_url, utf8_to_ansi("编号")) + "</photos>",
       gbk_url},
      {"no declaration",
       "<photos>" + pic(utf8_to_ansi("名字"), gbk_url, utf8_to_ansi("编号")) + "</photos>",
       gbk_url},
      {"utf-8", utf8 + "<photos>" + pic("名字", "http://h/img/照片.jpg", "编号") + "</photos>",
       "http://h/img/照片.jpg"},
      // GBK cannot hold the face; the converted tree has "?" in its place.
      {"utf-8, beyond GBK",
       utf8 + "<photos>" + pic("名字", "http://h/img/笑😀.jpg", "编号") + "</photos>",
       "http://h/img/笑😀.jpg"},
      {"utf-8, name and ID beyond GBK",
       utf8 + "<photos>" + pic("笑😀", "http://h/a.jpg", "编😀") + "</photos>", "http://h/a.jpg",
       "笑😀", "编?"},
      {"utf-8 in CDATA",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><photos>" +
           pic("<![CDATA[笑😀]]>", "<![CDATA[http://h/img/照片.jpg]]>", "编号") + "</photos>",
       "http://h/img/照片.jpg", "笑😀"},
      // Bytes that are not UTF-8 read as the text layer converted them.
      {"utf-8 declared, not UTF-8",
       utf8 + "<photos>" +
           pic("a\xFF"
               "b\xE4",
               "http://h/a.jpg", "编号") +
           "</photos>",
       "http://h/a.jpg", "a?b?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PhotoList list = photos_from_reply(c.reply);
    ASSERT_EQ(list.photos.size(), 1u);
    EXPECT_EQ(list.photos[0].url, c.url);
    EXPECT_EQ(list.photos[0].name, c.name);
    EXPECT_EQ(list.photos[0].id, c.id);
  }
}

TEST(PhotosFromReply, AListOfMoreEntriesThanAllowedIsRefusedWhole) {
  std::string reply = "<photos>";
  for (int i = 0; i < 6; ++i) reply += "<pic/>";
  reply += "</photos>";
  EXPECT_EQ(photos_from_reply(reply, 6).photos.size(), 6u);
  const PhotoList refused = photos_from_reply(reply, 5);
  EXPECT_EQ(refused.status, PhotoListStatus::unparsable);
  EXPECT_TRUE(refused.photos.empty());
  EXPECT_EQ(refused.cause, "the photo list names more than 5 photos");
}

// A stop is seen wherever a long list is read: while its reply is loaded (one of many
// tags and few photos, whose walk over the photos never asks) and while its photos are
// walked (a stop that comes once the load is done). Either way the list is given up,
// not read to its end.
TEST(PhotosFromReply, AStopIsSeenInTheLoadAndInTheWalkOverThePhotos) {
  std::string many_tags = "<photos>";
  for (int i = 0; i < 50000; ++i) many_tags += "<total>1</total>";
  many_tags += pic("a", "http://h/1.jpg", "id1") + "</photos>";
  std::string many_photos = "<photos>";
  for (int i = 0; i < 20000; ++i) many_photos += pic("a", "http://h/1.jpg", std::to_string(i));
  many_photos += "</photos>";
  // How often a load of `reply` alone asks whether to go on.
  const auto asked_by_the_load = [](const std::string& reply) {
    int asked = 0;
    const ListReply loaded(reply, [&asked] {
      ++asked;
      return true;
    });
    EXPECT_TRUE(loaded.parsed());
    return asked;
  };
  const struct {
    const char* what;
    const std::string& reply;
    int go_on;  // the questions answered yes before the stop
  } cases[] = {
      {"stopped during the load", many_tags, 0},
      {"stopped once the load is done", many_photos, asked_by_the_load(many_photos)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    const PhotoList list =
        photos_from_reply(c.reply, kMaxAccountListPhotos, [&] { return asked++ < c.go_on; });
    EXPECT_TRUE(list.stopped);
    EXPECT_TRUE(list.photos.empty());
    EXPECT_GT(asked, c.go_on);
  }
}

TEST(PhotoListUrl, SendsTheQqNumberAndAlbumIdInGbk) {
  EXPECT_EQ(photo_list_url("h:81", "10001", "相册"),
            "http://h:81/http_staload.cgi?10001/" + utf8_to_ansi("相册"));
  EXPECT_EQ(photo_list_url("", "", ""), "http:///http_staload.cgi?/");
}

class FetchPhotoList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  sim::AlbumService service_;
};

TEST_F(FetchPhotoList, AsksTheRouteServerThenThePhotoListServer) {
  const PhotoList list = fetch_photo_list(service_.hosts(), sim::kSampleQq, "V13Rf0a12bcD");
  EXPECT_EQ(list.status, PhotoListStatus::ok);
  ASSERT_EQ(list.photos.size(), 5u);
  EXPECT_EQ(list.photos[1].name, "山顶日出");
  EXPECT_EQ(list.photos[1].id, "NDN0sggyMjM0ODU1MzA");
  EXPECT_EQ(list.photos[1].url,
            "http://" + service_.host_port() + "/photo/10001/V13Rf0a12bcD/2.jpg");
  EXPECT_EQ(list.photos[4].ordinal, 5);

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/GetRoute?UIN=10001");
  EXPECT_EQ(requests[1].target, "/http_staload.cgi?10001/V13Rf0a12bcD");
}

TEST_F(FetchPhotoList, EachFailureHasItsOwnStatus) {
  RawListener not_xml;
  ASSERT_NE(not_xml.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(not_xml.port());
  not_xml.set_replies({RawListener::reply("200 OK", "", "<s>" + host + "</s>"),
                       RawListener::reply("200 OK", "", "<html><p>忙<br></p></html>")});
  sim::Fault cut;
  cut.cut_after = 0;
  service_.set_fault("/http_staload.cgi?10001/V13Rf0a12bcE", cut);
  const struct {
    const char* label;
    ServiceHosts hosts;
    const char* qq;
    const char* album_id;
    PhotoListStatus status;
  } cases[] = {
      {"route reply without tags", service_.hosts(), sim::kNoRouteQq, "x",
       PhotoListStatus::no_server},
      {"unknown album: empty 404 body", service_.hosts(), sim::kSampleQq, "no-such-album",
       PhotoListStatus::empty_reply},
      {"list cut to nothing", service_.hosts(), sim::kSampleQq, "V13Rf0a12bcE",
       PhotoListStatus::empty_reply},
      {"not XML", ServiceHosts{host, host}, "10001", "a1", PhotoListStatus::unparsable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PhotoList list = fetch_photo_list(c.hosts, c.qq, c.album_id);
    EXPECT_EQ(list.status, c.status);
    EXPECT_TRUE(list.photos.empty());
  }
}

// Each failure also says why in words, for the run report's line about the album.
TEST_F(FetchPhotoList, EachFailureSaysWhy) {
  RawListener not_xml;
  ASSERT_NE(not_xml.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(not_xml.port());
  not_xml.set_replies({RawListener::reply("200 OK", "", "<s>" + host + "</s>"),
                       RawListener::reply("200 OK", "", "<html><p>忙<br></p></html>"),
                       RawListener::reply("200 OK", "", "<s>" + host + "</s>"),
                       RawListener::reply("502 Bad Gateway", "", "<html><p>忙<br></p></html>")});
  sim::Fault cut;
  cut.cut_after = 0;
  service_.set_fault("/http_staload.cgi?10001/V13Rf0a12bcE", cut);
  sim::Fault busy;
  busy.fail_times = 1;
  busy.fail_status = 503;
  service_.set_fault("/http_staload.cgi?10001/V13Rf0a12bcF", busy);
  const struct {
    const char* label;
    ServiceHosts hosts;
    const char* qq;
    const char* album_id;
    PhotoListStatus status;
    const char* cause;
    long http_status;
  } cases[] = {
      {"route reply without tags", service_.hosts(), sim::kNoRouteQq, "x",
       PhotoListStatus::no_server, "the route reply names no photo-list server (<s> tag)", 0},
      {"unknown album: empty 404 body", service_.hosts(), sim::kSampleQq, "no-such-album",
       PhotoListStatus::empty_reply, "HTTP 404", 404},
      {"list cut to nothing", service_.hosts(), sim::kSampleQq, "V13Rf0a12bcE",
       PhotoListStatus::empty_reply, "transfer closed", 0},
      {"503 with an empty body", service_.hosts(), sim::kSampleQq, "V13Rf0a12bcF",
       PhotoListStatus::empty_reply, "HTTP 503", 503},
      {"not XML", ServiceHosts{host, host}, "10001", "a1", PhotoListStatus::unparsable,
       "the photo list reply is not XML", 200},
      {"an error page", ServiceHosts{host, host}, "10001", "a1", PhotoListStatus::unparsable,
       "HTTP 502", 502},
      {"fine", service_.hosts(), sim::kSampleQq, "V13Rf0a12bcD", PhotoListStatus::ok, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PhotoList list = fetch_photo_list(c.hosts, c.qq, c.album_id);
    EXPECT_EQ(list.status, c.status);
    EXPECT_NE(list.cause.find(c.cause), std::string::npos) << list.cause;
    if (c.status == PhotoListStatus::ok) {
      EXPECT_EQ(list.cause, "");
    }
    EXPECT_EQ(list.http_status, c.http_status);
  }
}

}  // namespace
}  // namespace qqalbum
