/*
 * Tests the simulated album service through real loopback sockets. The fixture starts a service on
 * a free port; each test sends raw HTTP/1.1 text with send_raw and compares the reply byte for
 * byte with expected_body for the same target. The helpers split the raw stream at its first blank
 * line, read headers by exact name, unpack gzip and read XmlTree children by position. Faults come
 * either from qqsim_ query parameters or from set_fault by target prefix. The threaded tests poll
 * requests() until the server has taken a request, then call stop() to end a stall or a trickle.
 */
#include "tools/album_service/album_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text/encoding.h"
#include "text/xml_tree.h"

namespace qqalbum::sim {
namespace {

using namespace std::string_literals;

// One exchange as it went over the wire.
struct RawReply {
  // When false, the connect failed and no other field was filled.
  bool connected = false;
  bool closed = false;  // the server closed the connection (not the guard below)
  std::string head;     // status line and header lines
  std::string body;     // everything after the blank line, undecoded
  // Stays 0 when the head is too short to hold a status code.
  int status = 0;
};

// Sends `request` as it stands to 127.0.0.1:`port` and reads until the server closes.
// A guard gives up after 30 s without data so that a broken server fails the test
// instead of hanging it.
RawReply send_raw(int port, const std::string& request) {
  RawReply reply;
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(sock);
    return reply;
  }
  reply.connected = true;
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buffer[65536];
  while (true) {
    pollfd p{sock, POLLIN, 0};
    // A 30 000 ms timeout or a poll error ends the read with `closed` still false. That lets tests
    // tell a server close apart from the guard.
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
    // A return of 0 is an orderly close; a negative return is also treated as closed.
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    all.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(sock);
  // Only the first blank line is used. With keep-alive, `body` therefore also holds the later
  // replies, heads included.
  const auto end = all.find("\r\n\r\n");
  // With no blank line, `end` is npos and the whole stream becomes the head.
  reply.head = all.substr(0, end);
  if (end != std::string::npos) reply.body = all.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code sits at index 9 to 11. The size check ensures those three
  // characters exist.
  if (reply.head.size() > 12) reply.status = std::stoi(reply.head.substr(9, 3));
  return reply;
}

RawReply get(int port, const std::string& target, const std::string& extra_lines = "") {
  return send_raw(port,
                  "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_lines + "\r\n");
}

// The value of header `name` (exact case) in a reply head; nullopt when absent.
std::optional<std::string> header(const std::string& head, const std::string& name) {
  // The leading "\r\n" means the status line never matches. The ": " means a header written
  // without a blank, such as "Set-Cookie:sid=abc", is not found.
  const std::string key = "\r\n" + name + ": ";
  const auto at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size();
  // The last header has no "\r\n" after it, because send_raw cut it off. The find then returns
  // npos, and substr reads to the end.
  return head.substr(from, head.find("\r\n", from) - from);
}

bool is_jpeg(const std::string& bytes) {
  // The start marker FF D8 and the end marker FF D9. With at least 4 bytes the two cannot overlap.
  return bytes.size() >= 4 && bytes.compare(0, 2, "\xFF\xD8") == 0 &&
         bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
}

std::string gunzip(const std::string& data) {
  z_stream z{};
  // 15 + 16 accepts only a gzip wrapper, not raw deflate or zlib.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Ends at Z_STREAM_END or at any other code, such as Z_BUF_ERROR when the input runs out before
  // the stream ends.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
  }
  inflateEnd(&z);
  // The marker text makes a failed decode differ from any expected body.
  return rc == Z_STREAM_END ? out : "<not gzip>"s;
}

// Texts of the child elements of `node`, in document order.
std::vector<std::string> child_values(const XmlTree& tree, const XmlNode& node) {
  std::vector<std::string> values;
  for (const int k : node.children) {
    XmlNode child;
    tree.get_node(k, child);
    values.push_back(child.value);
  }
  return values;
}

class AlbumServiceTest : public ::testing::Test {
 protected:
  // ASSERT here stops the test when the service cannot bind.
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  RawReply get(const std::string& target, const std::string& extra_lines = "") {
    return sim::get(service_.port(), target, extra_lines);
  }
  AlbumService service_;
};

TEST(AlbumServiceLifetime, StartsOnFreePortsAndStopsListening) {
  AlbumService first;
  AlbumService second;
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  EXPECT_GT(first.port(), 0);
  // Two services started with no arguments get different ports.
  EXPECT_NE(first.port(), second.port());
  EXPECT_EQ(first.host_port(), "127.0.0.1:" + std::to_string(first.port()));
  EXPECT_EQ(first.hosts().route_server_host, first.host_port());
  EXPECT_EQ(first.hosts().album_page_host, first.host_port());

  // A port that is taken cannot be bound a second time.
  AlbumService third;
  // An explicit host and a taken port make start return false.
  EXPECT_FALSE(third.start("127.0.0.1", first.port()));

  const int port = first.port();
  first.stop();
  // A second stop must do nothing.
  first.stop();
  // After stop the port refuses connections, so `connected` stays false, while the other service
  // still answers.
  EXPECT_FALSE(get(port, "/GetRoute?UIN=10001").connected);
  EXPECT_EQ(get(second.port(), "/GetRoute?UIN=10001").status, 200);
}

TEST_F(AlbumServiceTest, RouteReplyTagsOnlyKnownRoutedAccounts) {
  // The route server host goes in <p> and the album page host in <s>; both name the service.
  const std::string tags = "<p>" + service_.host_port() + "</p><s>" + service_.host_port() + "</s>";
  struct Case {
    std::string qq;
    bool tagged;
  };
  // Every account gets status 200. Only the listed sample accounts are tagged; "99999" and an
  // empty UIN get a body with no <p>.
  for (const Case& c : {Case{kSampleQq, true}, Case{kUtf8Qq, true}, Case{kHostileQq, true},
                        Case{kEmptyListQq, true}, Case{kNotXmlQq, true}, Case{kNoRouteQq, false},
                        Case{"99999", false}, Case{"", false}}) {
    const RawReply reply = get("/GetRoute?UIN=" + c.qq);
    EXPECT_EQ(reply.status, 200) << c.qq;
    EXPECT_EQ(reply.body.find(tags) != std::string::npos, c.tagged) << c.qq << reply.body;
    EXPECT_EQ(reply.body.find("<p>") != std::string::npos, c.tagged) << c.qq;
    EXPECT_EQ(reply.body, service_.expected_body("/GetRoute?UIN=" + c.qq));
  }
}

// A relay in front of the service (the latency bench) is named wherever the service
// hands out its address; the service itself stays where it was started.
TEST_F(AlbumServiceTest, AdvertisedHostReplacesOwnAddressInRepliesUntilCleared) {
  const std::string own = service_.host_port();
  const std::string relay = "relay.invalid:8080";
  const std::vector<std::string> targets = {"/GetRoute?UIN=10001", "/10001/16",
                                            "/http_staload.cgi?10001/V13Rf0a12bcD",
                                            "/http_staload.cgi?10001/bench-3-100"};
  // The relay runs first, then the empty string clears it. `named` and `other` swap, so each pass
  // also checks that the other address is gone.
  for (const std::string& where : {relay, std::string()}) {
    service_.set_advertised_host(where);
    const std::string named = where.empty() ? own : where;
    const std::string other = where.empty() ? relay : own;
    // The bound address does not change; only the address handed out does.
    EXPECT_EQ(service_.host_port(), own);
    EXPECT_EQ(service_.advertised_host_port(), named);
    EXPECT_EQ(service_.hosts().route_server_host, named);
    EXPECT_EQ(service_.hosts().album_page_host, named);
    for (const std::string& target : targets) {
      const RawReply reply = get(target);
      ASSERT_EQ(reply.status, 200) << target;
      EXPECT_NE(reply.body.find(named), std::string::npos) << where << target;
      EXPECT_EQ(reply.body.find(other), std::string::npos) << where << target;
      EXPECT_EQ(reply.body, service_.expected_body(target)) << target;
    }
  }
}

// A web server holding the pictures as files (the nginx tests and bench) is named in
// photo and cover URLs only; the route reply still leads to the service.
TEST_F(AlbumServiceTest, PictureHostNamesPhotosAndCoversButNotTheRoute) {
  const std::string own = "http://" + service_.host_port() + "/";
  const std::string pictures = "https://pictures.invalid:8443";
  struct Case {
    std::string target;
    std::string url_element;  // the element whose URLs name the picture host
  };
  const std::vector<Case> cases = {{"/10001/16", "<cover>"},
                                   {"/http_staload.cgi?10001/V13Rf0a12bcD", "<url>"},
                                   {"/http_staload.cgi?10001/bench-3-100", "<url>"}};
  service_.set_picture_host(pictures);
  for (const Case& c : cases) {
    const RawReply reply = get(c.target);
    ASSERT_EQ(reply.status, 200) << c.target;
    // The element is followed directly by the picture host, so each such URL starts with it.
    EXPECT_NE(reply.body.find(c.url_element + pictures + "/"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(own), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body, service_.expected_body(c.target)) << c.target;
  }
  // The route reply still names the service itself.
  EXPECT_NE(get("/GetRoute?UIN=10001").body.find("<s>" + service_.host_port() + "</s>"),
            std::string::npos);

  // An empty picture host brings back the service's own address.
  service_.set_picture_host("");
  for (const Case& c : cases) {
    const RawReply reply = get(c.target);
    EXPECT_NE(reply.body.find(c.url_element + own), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(pictures), std::string::npos) << reply.body;
  }
}

TEST_F(AlbumServiceTest, SampleAlbumListIsGbkWithSixChildrenPerAlbum) {
  const RawReply reply = get("/10001/16");
  ASSERT_EQ(reply.status, 200);
  const std::string& list = reply.body;
  EXPECT_NE(list.find("encoding=\"gb2312\""), std::string::npos);
  // The name must appear in its GBK bytes and not in its UTF-8 form.
  EXPECT_NE(list.find(utf8_to_ansi("<name>风景</name>")), std::string::npos);
  EXPECT_EQ(list.find("风景"), std::string::npos) << "the list must not hold UTF-8";

  XmlTree tree;
  ASSERT_TRUE(tree.load(list));
  XmlNode root;
  ASSERT_TRUE(tree.get_node(0, root));
  int albums = 0;
  int others = 0;
  bool password = false;
  bool owner_only = false;
  bool chinese_description = false;
  // Every child of the root that is not <album> is counted, and exactly one is expected.
  for (const int k : root.children) {
    if (tree.node_name(k) != "album") {
      ++others;
      continue;
    }
    ++albums;
    XmlNode album;
    tree.get_node(k, album);
    const auto values = child_values(tree, album);
    // The children are read by position: [0] is the album id, [2] the cover URL and [4] the
    // description.
    ASSERT_EQ(values.size(), 6u);
    EXPECT_FALSE(values[0].empty());
    // rfind with position 0 returning 0 is a starts-with test.
    EXPECT_EQ(values[2].rfind("http://" + service_.host_port() + "/cover/10001/", 0), 0u);
    password = password || values[2].find("need_pass") != std::string::npos;
    // An owner-only album has "only_me" in its cover URL but no "need_pass".
    owner_only = owner_only || (values[2].find("only_me") != std::string::npos &&
                                values[2].find("need_pass") == std::string::npos);
    chinese_description = chinese_description || values[4] == utf8_to_ansi("只给自己看");
    // Every cover, protected or not, is a real picture.
    EXPECT_TRUE(is_jpeg(get(values[2].substr(values[2].find('/', 7))).body)) << values[2];
  }
  EXPECT_GE(albums, 4);
  EXPECT_EQ(others, 1);
  EXPECT_TRUE(password && owner_only && chinese_description);
}

TEST_F(AlbumServiceTest, Utf8AccountIsDeclaredUtf8WithCdata) {
  const std::string list = get("/10002/16").body;
  EXPECT_NE(list.find("encoding=\"utf-8\""), std::string::npos);
  EXPECT_NE(list.find("<name>旅行</name>"), std::string::npos);
  EXPECT_NE(list.find("<![CDATA["), std::string::npos);
  EXPECT_NE(get("/http_staload.cgi?10002/V2utf8Trip").body.find("<![CDATA["), std::string::npos);
}

TEST_F(AlbumServiceTest, EmptyAndNonXmlListsAndUnknownAccounts) {
  XmlTree tree;
  const RawReply empty = get("/10005/16");
  ASSERT_EQ(empty.status, 200);
  ASSERT_TRUE(tree.load(empty.body));
  XmlNode root;
  ASSERT_TRUE(tree.get_node(0, root));
  // An empty account still gives a well-formed document, with a root that has no children.
  EXPECT_TRUE(root.children.empty());

  const RawReply not_xml = get("/10006/16");
  EXPECT_EQ(not_xml.status, 200);
  EXPECT_FALSE(not_xml.body.empty());
  // A 200 reply with a non-empty body that the parser rejects.
  EXPECT_FALSE(tree.load(not_xml.body));

  for (const std::string target :
       {"/99999/16", "/10004/16", "/http_staload.cgi?10001/nope", "/http_staload.cgi?99999/x"}) {
    const RawReply reply = get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_TRUE(reply.body.empty()) << target;
  }
  const RawReply missing_photo = get("/photo/10001/V13Rf0a12bcD/99.jpg");
  EXPECT_EQ(missing_photo.status, 404);
  // A missing photo gets 404 with a non-empty body.
  EXPECT_FALSE(missing_photo.body.empty()) << "an error page, which a fetcher may save";
}

// Every photo list of every sample album is well shaped for the reader by position,
// and every photo URL in it serves the JPEG that expected_body names.
TEST_F(AlbumServiceTest, EveryListedPhotoIsServedAsItsExpectedJpeg) {
  int photos = 0;
  int short_pics = 0;
  for (const char* qq : {kSampleQq, kUtf8Qq, kHostileQq}) {
    XmlTree albums;
    ASSERT_TRUE(albums.load(get("/"s + qq + "/16").body)) << qq;
    XmlNode root;
    albums.get_node(0, root);
    for (const int k : root.children) {
      if (albums.node_name(k) != "album") continue;
      XmlNode album;
      albums.get_node(k, album);
      // The album id is the first child.
      const std::string album_id = child_values(albums, album)[0];
      const std::string target = "/http_staload.cgi?"s + qq + "/" + album_id;
      const RawReply list = get(target);
      ASSERT_EQ(list.status, 200) << target;
      EXPECT_EQ(list.body, service_.expected_body(target));

      XmlTree pics;
      ASSERT_TRUE(pics.load(list.body)) << target;
      XmlNode pics_root;
      pics.get_node(0, pics_root);
      for (const int p : pics_root.children) {
        if (pics.node_name(p) != "pic") continue;
        XmlNode pic;
        pics.get_node(p, pic);
        const auto values = child_values(pics, pic);
        // A <pic> with fewer than 10 children is counted and skipped; exactly 2 are expected.
        if (values.size() < 10) {
          ++short_pics;
          continue;
        }
        // Child [3] is the photo URL, and child [6] must be its size in bytes, written in decimal.
        const std::string& url = values[3];
        ASSERT_EQ(url.rfind("http://" + service_.host_port() + "/photo/", 0), 0u) << url;
        const RawReply photo = get(url.substr(url.find('/', 7)));
        ASSERT_EQ(photo.status, 200) << url;
        EXPECT_TRUE(is_jpeg(photo.body)) << url;
        EXPECT_EQ(photo.body, service_.expected_body(url)) << url;
        EXPECT_EQ(values[6], std::to_string(photo.body.size())) << url;
        ++photos;
      }
    }
  }
  EXPECT_GT(photos, 20);
  EXPECT_EQ(short_pics, 2);  // the hostile album's pics without URL and without ID
}

TEST_F(AlbumServiceTest, BlobHasTheAskedSizeAndJpegMarkers) {
  // The sizes cover 0 to 4, where the markers start to fit, and bodies larger than one 65536-byte
  // read buffer.
  for (const std::int64_t size : {0, 1, 2, 3, 4, 10, 65536, 3 * 65536 + 7}) {
    const std::string target = "/blob/" + std::to_string(size) + ".jpg";
    const RawReply reply = get(target);
    ASSERT_EQ(reply.status, 200) << size;
    EXPECT_EQ(reply.body.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(header(reply.head, "Content-Length"), std::to_string(size));
    EXPECT_EQ(reply.body, service_.expected_body(target));
    if (size >= 2) {
      EXPECT_EQ(reply.body.substr(0, 2), "\xFF\xD8");
    }
    if (size >= 4) {
      EXPECT_TRUE(is_jpeg(reply.body));
    }
  }

  // The Range line has no blank after its colon, yet the server still answers 206 with the body
  // from byte 100.
  const RawReply part = get("/blob/1000.jpg", "Range:bytes=100-\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, service_.expected_body("/blob/1000.jpg").substr(100));

  const std::string bench = get("/http_staload.cgi?10001/bench-3-2048").body;
  // The list for bench-3-2048 names blobs up to n=3, and none with n=4.
  EXPECT_NE(bench.find("/blob/2048.jpg?n=3</url>"), std::string::npos);
  EXPECT_EQ(bench.find("?n=4<"), std::string::npos);
}

TEST_F(AlbumServiceTest, BodyFaultsShapeWhatGoesOverTheWire) {
  const std::string photo = "/photo/10001/V13Rf0a12bcD/1.jpg";
  const std::string full = service_.expected_body(photo);
  ASSERT_GT(full.size(), 1000u);
  const std::string length = std::to_string(full.size());

  // The head promises the full length, but only 100 bytes follow before the server closes.
  const RawReply cut = get(photo + "?qqsim_cut=100");
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(header(cut.head, "Content-Length"), length);
  EXPECT_EQ(cut.body, full.substr(0, 100));

  const RawReply cut_blob = get("/blob/1000000.jpg?qqsim_cut=70000");
  EXPECT_EQ(header(cut_blob.head, "Content-Length"), "1000000");
  EXPECT_EQ(cut_blob.body.size(), 70000u);

  // With neither Content-Length nor chunking, the body ends when the connection closes.
  const RawReply no_length = get(photo + "?qqsim_nolength=1");
  EXPECT_FALSE(header(no_length.head, "Content-Length").has_value());
  EXPECT_FALSE(header(no_length.head, "Transfer-Encoding").has_value());
  EXPECT_EQ(no_length.body, full);

  const RawReply gzipped = get(photo + "?qqsim_gzip=1");
  EXPECT_EQ(header(gzipped.head, "Content-Encoding"), "gzip");
  // The length states the compressed size, not the photo's size.
  EXPECT_EQ(header(gzipped.head, "Content-Length"), std::to_string(gzipped.body.size()));
  EXPECT_EQ(gunzip(gzipped.body), full);

  const RawReply gzipped_blob = get("/blob/300000.jpg?qqsim_gzip=1");
  EXPECT_EQ(header(gzipped_blob.head, "Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(gzipped_blob.body), service_.expected_body("/blob/300000.jpg"));

  // gzip of gzip: a decoded body far larger than what goes over the wire.
  const RawReply twice = get(photo + "?qqsim_gzip=2");
  EXPECT_EQ(header(twice.head, "Content-Encoding"), "gzip, gzip");
  EXPECT_EQ(gunzip(gunzip(twice.body)), full);
  const RawReply twice_blob = get("/blob/3000000.jpg?qqsim_gzip=2");
  EXPECT_EQ(header(twice_blob.head, "Content-Encoding"), "gzip, gzip");
  // The 3 MB blob, gzipped twice, takes under 10 000 bytes on the wire.
  EXPECT_LT(twice_blob.body.size(), 10000u);
  EXPECT_EQ(gunzip(gunzip(twice_blob.body)), service_.expected_body("/blob/3000000.jpg"));

  // Sent slowly, the body still arrives whole.
  const RawReply trickled = get("/blob/20.jpg?qqsim_trickle=2");
  EXPECT_EQ(header(trickled.head, "Content-Length"), "20");
  EXPECT_EQ(trickled.body, service_.expected_body("/blob/20.jpg"));

  // The head states the false length, the full body is sent anyway, and the connection is closed.
  for (const std::int64_t lie : {0, 10, 1000000}) {
    const RawReply lied = get(photo + "?qqsim_lie_length=" + std::to_string(lie));
    EXPECT_EQ(header(lied.head, "Content-Length"), std::to_string(lie));
    EXPECT_EQ(lied.body, full) << lie;
    EXPECT_TRUE(lied.closed);
  }

  // A client that asks for gzip gets the plain body unless a fault asks for it.
  const RawReply asked = get(photo, "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_FALSE(header(asked.head, "Content-Encoding").has_value());
  EXPECT_EQ(asked.body, full);
}

TEST_F(AlbumServiceTest, StatusRedirectAndCookieFaults) {
  // A status fault changes only the status line, not the body.
  const RawReply failed = get("/GetRoute?UIN=10001&qqsim_status=500");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, service_.expected_body("/GetRoute?UIN=10001"));

  // The redirect value is URL-decoded into the Location header.
  const RawReply moved = get("/10001/16?qqsim_redirect=http%3A%2F%2F127.0.0.1%3A1%2Fx");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(header(moved.head, "Location"), "http://127.0.0.1:1/x");

  const RawReply cookies =
      get("/GetRoute?UIN=10001&qqsim_cookie=uin%3Do10001&qqsim_rawheader=Set-Cookie:sid=abc");
  EXPECT_NE(cookies.head.find("\r\nSet-Cookie: uin=o10001\r\n"), std::string::npos);
  // The "\r\n" is added because the last header line in the head has none after it.
  EXPECT_NE((cookies.head + "\r\n").find("\r\nSet-Cookie:sid=abc\r\n"), std::string::npos)
      << cookies.head;
}

TEST_F(AlbumServiceTest, PrefixFaultsApplyToMatchingTargetsUntilCleared) {
  Fault fault;
  fault.status = 503;
  service_.set_fault("/photo/10001/", fault);
  fault.status = 500;
  // A second fault with the same prefix replaces the first rather than adding to it.
  service_.set_fault("/photo/10001/", fault);  // replaces the first
  EXPECT_EQ(get("/photo/10001/V13Rf0a12bcD/1.jpg").status, 500);
  // The prefix is matched against the start of the target, so another account's photos are
  // untouched.
  EXPECT_EQ(get("/photo/10002/V2utf8Trip/1.jpg").status, 200);
  EXPECT_EQ(get("/GetRoute?UIN=10001").status, 200);

  Fault cut;
  // A cut after 0 bytes sends the head but no body.
  cut.cut_after = 0;
  service_.set_fault("/http_staload.cgi?10001/", cut);
  EXPECT_TRUE(get("/http_staload.cgi?10001/V13Rf0a12bcD").body.empty());
  EXPECT_FALSE(get("/http_staload.cgi?10002/V2utf8Trip").body.empty());

  service_.clear_faults();
  EXPECT_EQ(get("/photo/10001/V13Rf0a12bcD/1.jpg").status, 200);
}

TEST_F(AlbumServiceTest, StallEndsWhenTheServiceStops) {
  RawReply stalled;
  // Without stop, the stall would outlast the 30 s guard, and `closed` would stay false.
  std::thread client([&] { stalled = get("/GetRoute?UIN=10001&qqsim_stall=600000"); });
  while (service_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // stop runs only after the request is logged, so the stall has certainly begun.
  service_.stop();
  client.join();
  EXPECT_TRUE(stalled.closed);
  EXPECT_EQ(stalled.body.find("<p>"), std::string::npos);
}

// A stall for the first request of a target only: the next one is answered at once
// while the first still waits.
TEST_F(AlbumServiceTest, AStallOfTheFirstRequestOnlyLetsTheNextThrough) {
  const std::string once = "/GetRoute?UIN=10001&qqsim_stall=600000,1";
  RawReply stalled;
  std::thread client([&] { stalled = get(once); });
  while (service_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The second request of the same target is answered while the first still waits.
  EXPECT_NE(get(once).body.find("<p>"), std::string::npos);
  service_.stop();
  client.join();
  EXPECT_EQ(stalled.body.find("<p>"), std::string::npos);
}

TEST_F(AlbumServiceTest, ATrickleEndsWhenTheServiceStops) {
  RawReply trickled;
  std::thread client([&] { trickled = get("/blob/1000.jpg?qqsim_trickle=600000"); });
  while (service_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  service_.stop();
  client.join();
  EXPECT_TRUE(trickled.closed);
  // Fewer than 1000 bytes got through before the service stopped.
  EXPECT_LT(trickled.body.size(), 1000u);
}

TEST_F(AlbumServiceTest, RecordsRequestsAsReceived) {
  send_raw(service_.port(),
           "POST /GetRoute?UIN=10001 HTTP/1.1\r\nHost: 127.0.0.1\r\nZ-Last: 1\r\n"
           "Accept:*/*\r\nContent-Length: 7\r\n\r\na=1&b=2");
  // The lower-case verb is logged exactly as sent.
  send_raw(service_.port(), "post /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/GetRoute?UIN=10001");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1"}, {"Z-Last", "1"}, {"Accept", "*/*"}, {"Content-Length", "7"}};
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_EQ(requests[0].body, "a=1&b=2");
  EXPECT_NE(requests[0].head.find("\r\nAccept:*/*\r\n"), std::string::npos);
  // A verb the server refuses is still on record.
  EXPECT_EQ(requests[1].method, "post");

  service_.clear_requests();
  EXPECT_TRUE(service_.requests().empty());
}

// Requests sent back to back on one connection: without keep-alive only the first is
// answered; with it, each is answered in turn until one that must end the connection
// (a fault switch, or "Connection: close"), and each is logged with its own head.
TEST_F(AlbumServiceTest, KeepAliveAnswersOnOneConnectionUntilAFaultOrClose) {
  // Builds one complete request, ending in its blank line.
  const auto request = [](const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  };
  struct Case {
    bool keep_alive;
    std::vector<std::string> sent;
    std::vector<std::string> answered;  // targets, in order
  };
  // Without keep-alive, only the first request is answered. With it, the qqsim_nolength reply can
  // end only by closing, so /blob/8.jpg is never answered. "Connection: close" also ends the
  // connection after the first reply.
  const std::vector<Case> cases = {
      {false, {request("/blob/5.jpg"), request("/blob/6.jpg")}, {"/blob/5.jpg"}},
      {true,
       {request("/blob/5.jpg"), request("/GetRoute?UIN=10001"),
        request("/blob/7.jpg?qqsim_nolength=1"), request("/blob/8.jpg")},
       {"/blob/5.jpg", "/GetRoute?UIN=10001", "/blob/7.jpg?qqsim_nolength=1"}},
      {true,
       {request("/blob/5.jpg", "Connection: close\r\n"), request("/blob/6.jpg")},
       {"/blob/5.jpg"}},
  };
  for (const Case& c : cases) {
    service_.set_keep_alive(c.keep_alive);
    service_.clear_requests();
    std::string all;
    for (const std::string& r : c.sent) all += r;
    const RawReply reply = send_raw(service_.port(), all);
    // The server must close after the last answered request, or the guard would stop the read
    // first.
    ASSERT_TRUE(reply.closed) << all;

    // The replies follow each other on the wire, each with its whole body.
    const std::string stream = reply.head + "\r\n\r\n" + reply.body;
    std::size_t replies = 0;
    for (auto at = stream.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = stream.find("HTTP/1.1 200 OK\r\n", at + 1)) {
      ++replies;
    }
    EXPECT_EQ(replies, c.answered.size()) << all;
    std::size_t from = 0;
    for (const std::string& target : c.answered) {
      // Bodies must appear in order, so each search starts just after the previous match.
      const auto at = stream.find(service_.expected_body(target), from);
      ASSERT_NE(at, std::string::npos) << target;
      from = at + 1;
    }
    // `reply.head` is only the first reply's head. It says "close" when just one request is
    // answered, and has no Connection header when more follow.
    EXPECT_EQ(header(reply.head, "Connection").value_or(""), c.answered.size() == 1 ? "close" : "")
        << all;
    const auto requests = service_.requests();
    // Only answered requests are logged, each with its own head.
    ASSERT_EQ(requests.size(), c.answered.size()) << all;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target, c.answered[i]);
      EXPECT_EQ(requests[i].head.rfind("GET " + c.answered[i] + " HTTP/1.1\r\n", 0), 0u)
          << requests[i].head;
    }
  }
}

}  // namespace
}  // namespace qqalbum::sim
