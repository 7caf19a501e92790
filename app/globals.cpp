/*
 * Defines the program's four globals, resets them at start, and frees their memory at exit.
 */
#include "app/globals.h"

#include <cstdlib>

namespace qqalbum {

std::int32_t stop_requested = 0;
std::string current_qq;
std::int32_t fetch_file = 0;
std::vector<std::string> cover_urls;

void shut_down_globals() {
  // Swapping with an empty object releases the capacity, which clear() would keep.
  std::string().swap(current_qq);
  std::vector<std::string>().swap(cover_urls);
}

void start_up_globals() {
  stop_requested = 0;
  fetch_file = 0;
  current_qq.clear();
  cover_urls.clear();
  // The function-local static runs its initializer only once, so atexit is registered only on the
  // first call.
  static const bool registered = std::atexit(shut_down_globals) == 0;
  (void)registered;
}

}  // namespace qqalbum
