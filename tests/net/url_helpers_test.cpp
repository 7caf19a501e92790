#include "net/url_helpers.h"

#include <gtest/gtest.h>

namespace qqalbum {
namespace {

struct UrlCase {
  const char* url;
  const char* host;
  const char* host_with_port;
  const char* path;
  std::int32_t port;
};

TEST(UrlHelpers, SplitsAsTheRequestEngineReadsThem) {
  const UrlCase cases[] = {
      {"http://AlbumHost:8080/a/b?c=1", "albumhost", "albumhost:8080", "/a/b?c=1", 8080},
      {"http://host", "host", "host", "/", 80},
      {"host/x", "host", "host", "/x", 80},
      // The host part ends only at "/".
      {"http://host?x=1", "host?x=1", "host?x=1", "/", 80},
      // "https://" is no scheme: the host reads "https", port text "" reads 0.
      {"https://h/x", "https", "https:", "//h/x", 0},
      {"http://host:abc/p", "host", "host:abc", "/p", 0},
      {"http://host:81.9/p", "host", "host:81.9", "/p", 81},
      // The path is found after the host, caselessly; query and fragment stay.
      {"http://HOST/Path/X?Q=1#f", "host", "host", "/Path/X?Q=1#f", 80},
      // The host is looked for from the URL's start, so a host that also occurs in
      // the scheme is found there and the path starts at the scheme's first "/".
      {"http://p/x", "p", "p", "//p/x", 80},
      {"", "", "", "/", 80},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(split_host(c.url), c.host);
    EXPECT_EQ(split_host(c.url, true), c.host_with_port);
    EXPECT_EQ(split_path(c.url), c.path);
    EXPECT_EQ(split_port(c.url), c.port);
  }
}

}  // namespace
}  // namespace qqalbum
