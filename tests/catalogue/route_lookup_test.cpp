/*
 * Tests the route step that names an account's servers. extract_server_address takes the first
 * capture of a tag pattern from a route reply. lookup_album_server sends one GetRoute request and
 * applies one pattern. lookup_account_route sends one request and fills both the album-list and
 * the photo-list server, with a cause for each one missing. Pattern cases run as a parameter
 * table, and the service tests check the requests a per-test sim::AlbumService recorded.
 */
#include "catalogue/route_lookup.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

using namespace std::string_literals;

// One row of the pattern table. what names the case in failure output, and found says whether the
// pattern should match.
struct RouteCase {
  const char* what;
  std::string reply;
  std::string pattern;
  bool found;
  std::string address;  // expected when found
};

class ExtractServerAddress : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ExtractServerAddress, FindsTheFirstCaptureOrLeavesTheAddressAlone) {
  const RouteCase& c = GetParam();
  // Seeded with a marker, so a miss is seen to leave the output alone rather than clear it.
  std::string address = "untouched";
  EXPECT_EQ(extract_server_address(c.reply, c.pattern, address), c.found) << c.what;
  EXPECT_EQ(address, c.found ? c.address : "untouched") << c.what;
}

// Upper-case tags match, but a tag with attributes or a value split over two lines does not. The
// reply is read only up to its first zero byte; the s suffix keeps the embedded zeros inside the
// std::string.
INSTANTIATE_TEST_SUITE_P(
    RouteReplies, ExtractServerAddress,
    ::testing::Values(
        RouteCase{"first p match wins", "<p>a.example:81</p><p>b.example</p>",
                  kAlbumListServerPattern, true, "a.example:81"},
        RouteCase{"p and s tags each give their own server", "<p>lists</p><s>photos:82</s>",
                  kPhotoListServerPattern, true, "photos:82"},
        RouteCase{"upper-case tags match", "<P>upper.example</P>", kAlbumListServerPattern, true,
                  "upper.example"},
        RouteCase{"a tag with attributes does not match", "<p class=\"x\">a.example</p>",
                  kAlbumListServerPattern, false, ""},
        RouteCase{"a value over two lines does not match", "<p>a.\nexample</p>",
                  kAlbumListServerPattern, false, ""},
        RouteCase{"an empty pair is found with an empty address", "<s>x</s><p></p>",
                  kAlbumListServerPattern, true, ""},
        RouteCase{"a zero byte hides what follows", "route\0<p>hidden</p>"s,
                  kAlbumListServerPattern, false, ""},
        RouteCase{"text before a zero byte still counts", "<p>seen</p>\0<p>hidden</p>"s,
                  kAlbumListServerPattern, true, "seen"},
        RouteCase{"the capture is taken as it stands", "<p> spaced:80 </p>",
                  kAlbumListServerPattern, true, " spaced:80 "},
        RouteCase{"an empty reply is not found", "", kAlbumListServerPattern, false, ""},
        RouteCase{"a reply without the tag is not found", "<s>only.photos</s>",
                  kAlbumListServerPattern, false, ""}));

class RouteLookupService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  sim::AlbumService service_;
};

TEST_F(RouteLookupService, SendsTheRouteRequestAndReturnsTheTaggedServer) {
  std::string address;
  ASSERT_TRUE(
      lookup_album_server(service_.hosts(), sim::kSampleQq, kAlbumListServerPattern, address));
  // The service's route reply points back at the service's own host and port.
  EXPECT_EQ(address, service_.host_port());

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/GetRoute?UIN="s + sim::kSampleQq);
}

// The result is not checked. The point is that an empty account is still sent, as "UIN=" with
// nothing after it.
TEST_F(RouteLookupService, AnEmptyQqNumberStillSendsTheRequest) {
  std::string address;
  lookup_album_server(service_.hosts(), "", kAlbumListServerPattern, address);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/GetRoute?UIN=");
}

// Nothing is cached between lookups: two patterns cost two identical GetRoute requests.
TEST_F(RouteLookupService, EachLookupSendsItsOwnRequest) {
  std::string list_server;
  std::string photo_server;
  ASSERT_TRUE(
      lookup_album_server(service_.hosts(), sim::kSampleQq, kAlbumListServerPattern, list_server));
  ASSERT_TRUE(
      lookup_album_server(service_.hosts(), sim::kSampleQq, kPhotoListServerPattern, photo_server));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, requests[1].target);
}

// Both a tagless reply and a stopped service leave the address untouched. The hosts are copied
// before stop() so the refused port is still known.
TEST_F(RouteLookupService, NoTagOrNoServerIsNotFound) {
  std::string address = "untouched";
  EXPECT_FALSE(
      lookup_album_server(service_.hosts(), sim::kNoRouteQq, kAlbumListServerPattern, address));
  EXPECT_EQ(address, "untouched");

  ServiceHosts refused = service_.hosts();
  service_.stop();
  EXPECT_FALSE(lookup_album_server(refused, sim::kSampleQq, kAlbumListServerPattern, address));
  EXPECT_EQ(address, "untouched");
}

// A single request feeds both servers. A missing tag fills each cause with its own tag's wording.
TEST_F(RouteLookupService, OneAccountRouteRequestFindsBothServersOrNeither) {
  const AccountRoute route = lookup_account_route(service_.hosts(), sim::kSampleQq);
  EXPECT_EQ(route.album_server, service_.host_port());
  EXPECT_EQ(route.photo_server, service_.host_port());
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].target, "/GetRoute?UIN="s + sim::kSampleQq);

  EXPECT_EQ(route.album_server_cause, "");
  EXPECT_EQ(route.photo_server_cause, "");

  const AccountRoute tagless = lookup_account_route(service_.hosts(), sim::kNoRouteQq);
  EXPECT_FALSE(tagless.album_server);
  EXPECT_FALSE(tagless.photo_server);
  EXPECT_EQ(tagless.album_server_cause, "the route reply names no album-list server (<p> tag)");
  EXPECT_EQ(tagless.photo_server_cause, "the route reply names no photo-list server (<s> tag)");

  sim::Fault error;
  error.fail_times = 1;
  error.fail_status = 500;
  // fail_times of 1 makes only the next GetRoute answer 500. clear_faults then removes the fault
  // for the requests that follow.
  service_.set_fault("/GetRoute", error);
  const AccountRoute server_error = lookup_account_route(service_.hosts(), sim::kSampleQq);
  EXPECT_FALSE(server_error.album_server);
  EXPECT_EQ(server_error.album_server_cause, "the route lookup: HTTP 500");
  service_.clear_faults();

  ServiceHosts refused = service_.hosts();
  service_.stop();
  const AccountRoute failed = lookup_account_route(refused, sim::kSampleQq);
  EXPECT_FALSE(failed.album_server);
  EXPECT_FALSE(failed.photo_server);
  // libcurl's own words, after the step that failed.
  EXPECT_EQ(failed.album_server_cause.rfind("the route lookup: Failed to connect", 0), 0u)
      << failed.album_server_cause;
  // A connection failure affects both servers alike, so both causes carry the same text.
  EXPECT_EQ(failed.photo_server_cause, failed.album_server_cause);
}

}  // namespace
}  // namespace qqalbum
