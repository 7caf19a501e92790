/*
 * Checks the cookie store, which is shared by the whole process, through its free functions. It
 * tests the size cap on one cookie, the cap on how many cookies a site keeps along with the order
 * they are sent in, and the cap on the whole store, where the oldest cookie goes first. The
 * fixture clears the store before and after each test, so cookies left by one test never reach the
 * next.
 */
#include "net/cookie_store.h"

#include <gtest/gtest.h>

#include <string>

namespace qqalbum {
namespace {

class CookieStore : public ::testing::Test {
 protected:
  void SetUp() override { cookie_store_clear(); }
  void TearDown() override { cookie_store_clear(); }
};

TEST_F(CookieStore, KeepsCookiesUpTo4KiBAndDropsLargerOnes) {
  const std::string name = "big";
  // Name (3 bytes), '=' (1) and a value of kMaxCookieBytes - 4 make exactly kMaxCookieBytes. The
  // '; path=/' attribute does not appear in the header that is sent.
  const std::string fits(kMaxCookieBytes - name.size() - 1, 'v');  // "big=" + value: 4 KiB
  cookie_store_set("http://a", name, fits + "; path=/");
  EXPECT_EQ(cookie_store_header("http://a"), name + "=" + fits);

  // One byte over the cap is dropped. So is a short value whose attribute text alone passes
  // kMaxStoredCookieBytes. Site b therefore ends up with no cookie at all.
  cookie_store_set("http://b", name, fits + "v");
  cookie_store_set("http://b", "attributes", "v; " + std::string(kMaxStoredCookieBytes, 'a'));
  EXPECT_EQ(cookie_store_header("http://b"), "");
}

TEST_F(CookieStore, ASiteKeepsItsNewestCookiesAndAReplacedOneKeepsItsPlace) {
  // This sets kMaxCookiesPerSite + 1 cookies, so c0, the oldest, is pushed out.
  for (std::size_t i = 0; i <= kMaxCookiesPerSite; ++i) {
    cookie_store_set("http://a", "c" + std::to_string(i), "old");
  }
  cookie_store_set("http://a", "c1", "new");  // stored before c2, still sent before it
  std::string expected = "c1=new";
  for (std::size_t i = 2; i <= kMaxCookiesPerSite; ++i) {
    expected += "; c" + std::to_string(i) + "=old";
  }
  EXPECT_EQ(cookie_store_header("http://a"), expected);
}

TEST_F(CookieStore, BeyondTheWholeCapTheOldestCookiesGoFirst) {
  cookie_store_set("http://first", "oldest", "1");
  cookie_store_set("http://first", "second", "2");
  // Two cookies plus kMaxCookies - 1 more, spread over sites of kMaxCookiesPerSite each, is one
  // over the whole cap, so only 'oldest' is evicted.
  for (std::size_t i = 0; i + 1 < kMaxCookies; ++i) {
    cookie_store_set("http://site" + std::to_string(i / kMaxCookiesPerSite),
                     "c" + std::to_string(i), "v");
  }
  EXPECT_EQ(cookie_store_header("http://first"), "second=2");
  cookie_store_set("http://last", "newest", "n");
  EXPECT_EQ(cookie_store_header("http://first"), "");
  EXPECT_EQ(cookie_store_header("http://last"), "newest=n");
}

}  // namespace
}  // namespace qqalbum
