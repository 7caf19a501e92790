#pragma once
// The program's four globals. They live as long as the program and are touched only
// on the window thread; the request workers never see them.

#include <cstdint>
#include <string>
#include <vector>

namespace qqalbum {

// Stop flag of the album download: 0 or 1; the Stop button raises it, each download
// lowers it when it starts. MainWindow has a member function of the same name (its
// DownloadUi answer, which also counts a closing window), so the window's code names
// this flag as ::qqalbum::stop_requested to reach the variable, not the member.
extern std::int32_t stop_requested;

// The QQ number of the last album list load, as typed (may be empty).
extern std::string current_qq;

// Kept as one of the program's four globals, but nothing reads or writes it after
// start-up: the file fetcher keeps its open file in a local object that closes it on
// every way out, so there is no shared file number. Always 0.
extern std::int32_t fetch_file;

// Cover URL of each album row, at the row's index; replaced as a whole by each load.
extern std::vector<std::string> cover_urls;

// Releases current_qq and every text of cover_urls; the open file of the fetcher
// stays as it is. Safe to run twice.
void shut_down_globals();

// Gives the globals their start values and registers shut_down_globals to run at
// exit; registers only once however often it is called.
void start_up_globals();

}  // namespace qqalbum
