#include "net/cookie_store.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qqalbum {

namespace {

// One stored cookie: its data and its age (the running number of its first store).
struct Stored {
  std::string data;
  std::uint64_t age = 0;
};

struct SiteCookies {
  std::unordered_map<std::string, Stored> by_name;
  std::map<std::uint64_t, std::string> by_age;  // age -> name, oldest first
};

struct CookieStore {
  std::mutex mutex;
  std::unordered_map<std::string, SiteCookies> sites;
  // age -> site, oldest first, for the cap over all sites.
  std::map<std::uint64_t, std::string> by_age;
  std::uint64_t next_age = 0;
};

// Shared by every request of the process, whichever thread performs it.
CookieStore& store() {
  static CookieStore instance;
  return instance;
}

// Drops the cookie of `site` with age `age` from every index; empties are removed.
void forget(CookieStore& cookies, const std::string& site, std::uint64_t age) {
  const auto found = cookies.sites.find(site);
  if (found != cookies.sites.end()) {
    SiteCookies& site_cookies = found->second;
    const auto name = site_cookies.by_age.find(age);
    if (name != site_cookies.by_age.end()) {
      site_cookies.by_name.erase(name->second);
      site_cookies.by_age.erase(name);
    }
    if (site_cookies.by_name.empty()) cookies.sites.erase(found);
  }
  cookies.by_age.erase(age);
}

}  // namespace

void cookie_store_set(const std::string& site, const std::string& name, const std::string& data) {
  const std::size_t sent_bytes = name.size() + 1 + data.substr(0, data.find(';')).size();
  if (sent_bytes > kMaxCookieBytes || name.size() + data.size() > kMaxStoredCookieBytes) return;
  CookieStore& cookies = store();
  std::lock_guard<std::mutex> lock(cookies.mutex);
  SiteCookies& site_cookies = cookies.sites[site];
  const auto found = site_cookies.by_name.find(name);
  if (found != site_cookies.by_name.end()) {
    found->second.data = data;  // keeps its place among the site's cookies
    return;
  }
  const std::uint64_t age = cookies.next_age++;
  site_cookies.by_name.emplace(name, Stored{data, age});
  site_cookies.by_age.emplace(age, name);
  cookies.by_age.emplace(age, site);
  if (site_cookies.by_name.size() > kMaxCookiesPerSite) {
    forget(cookies, site, site_cookies.by_age.begin()->first);
  }
  if (cookies.by_age.size() > kMaxCookies) {
    const auto oldest = cookies.by_age.begin();
    forget(cookies, std::string(oldest->second), oldest->first);
  }
}

std::string cookie_store_header(const std::string& site) {
  CookieStore& cookies = store();
  std::lock_guard<std::mutex> lock(cookies.mutex);
  const auto found = cookies.sites.find(site);
  if (found == cookies.sites.end()) return {};
  const SiteCookies& site_cookies = found->second;
  std::string header;
  for (const auto& [age, name] : site_cookies.by_age) {
    const std::string& data = site_cookies.by_name.at(name).data;
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header.append(data, 0, data.find(';'));
  }
  return header;
}

void cookie_store_clear() {
  CookieStore& cookies = store();
  std::lock_guard<std::mutex> lock(cookies.mutex);
  cookies.sites.clear();
  cookies.by_age.clear();
}

}  // namespace qqalbum
