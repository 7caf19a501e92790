#include "net/cookie_store.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qqalbum {

namespace {

// Cookies of one site in the order they were first set.
using SiteCookies = std::vector<std::pair<std::string, std::string>>;

struct CookieStore {
  std::mutex mutex;
  std::map<std::string, SiteCookies> sites;
};

// Shared by every request of the process, whichever thread performs it.
CookieStore& store() {
  static CookieStore instance;
  return instance;
}

}  // namespace

void cookie_store_set(const std::string& site, const std::string& name, const std::string& data) {
  CookieStore& cookies = store();
  std::lock_guard<std::mutex> lock(cookies.mutex);
  SiteCookies& site_cookies = cookies.sites[site];
  for (auto& [stored_name, stored_data] : site_cookies) {
    if (stored_name == name) {
      stored_data = data;
      return;
    }
  }
  site_cookies.emplace_back(name, data);
}

std::string cookie_store_header(const std::string& site) {
  CookieStore& cookies = store();
  std::lock_guard<std::mutex> lock(cookies.mutex);
  const auto found = cookies.sites.find(site);
  if (found == cookies.sites.end()) return {};
  std::string header;
  for (const auto& [name, data] : found->second) {
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += data.substr(0, data.find(';'));
  }
  return header;
}

void cookie_store_clear() {
  CookieStore& cookies = store();
  std::lock_guard<std::mutex> lock(cookies.mutex);
  cookies.sites.clear();
}

}  // namespace qqalbum
