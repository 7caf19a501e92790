#pragma once
// What a download run tells its user: live progress lines on a terminal, one line per
// finished album otherwise, or JSON lines for scripts; the failures and a summary at
// the end. It observes the account download, on the run's one thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "download/account_download.h"

namespace qqalbum::cli {

enum class OutputMode {
  plain,  // one line per finished album, failures and summary at the end
  live,   // plain, plus progress lines redrawn in place on `err` (a terminal)
  json,   // one JSON object per line on `out`; nothing else there
};

// Counts of one album, or of the whole run.
using Tally = PhotoCounts;

// Failures listed at the end of a run with their causes; later ones are only counted,
// so a run of a million failures keeps neither a million lines nor their memory.
inline constexpr std::size_t kFailuresListed = 1000;

// One failed photo, for the list at the end.
struct FailedPhoto {
  std::string album;  // album name (ID when the name is empty)
  std::string photo;  // photo name (ID, then ordinal, when empty)
  std::string reason;
};

// The end of the run as a whole.
struct RunSummary {
  int albums = 0;          // albums downloaded or tried
  int skipped_albums = 0;  // protected albums not downloaded
  int failed_albums = 0;   // albums whose photo list or folder failed
  Tally photos;
  bool interrupted = false;
  int exit_status = 0;
  int connections = 0;                // the most photos whose requests were out at the same time
  std::optional<DiskFull> disk_full;  // a full disk ended the run: where, and the room left
};

class RunReport final : public AccountObserver {
 public:
  RunReport(std::ostream& out, std::ostream& err, OutputMode mode);

  // A protected album left out: one line, or one JSON object.
  void album_skipped(const std::string& album_id, const std::string& name,
                     const std::string& reason) override;
  // An album not downloaded: one line now, and in the failure list at the end.
  void album_failed(const std::string& album_id, const std::string& name, const std::string& reason,
                    FailureKind kind, long http_status) override;
  // Starts the album's live line; returns its index in this report.
  int album_started(const std::string& album_id, const std::string& name, const std::string& folder,
                    int total) override;
  // Counts the photo; a JSON object in json mode, a failure also in the list at the end.
  void photo(int album, const PhotoEnd& end) override;
  // "name: text" on `err`, or one JSON object of type "warning".
  void album_warning(int album, const std::string& text) override;
  // Bytes for the album's live line.
  void received(int album, std::int64_t bytes) override;
  // The album's line on the output; its live line ends.
  void album_finished(int album) override;
  // Redraws the live lines when due (at most ten times a second).
  void tick() override;
  // The photo counts of every album so far.
  Tally totals() const;
  // The first kFailuresListed failures and how many more there were, one line on a full
  // disk, a summary line or object; ends the live lines.
  void summary(const RunSummary& summary);

 private:
  struct Album {
    std::string id;
    std::string name;
    std::string folder;
    int total = 0;
    Tally tally;
    std::int64_t received = 0;
    bool running = true;
    std::chrono::steady_clock::time_point started;
  };

  void clear_live();
  void draw_live();
  void json_line(const std::string& text);
  // An album that is not downloaded: one JSON object, or "name: status (reason)".
  void album_line(const char* status, const std::string& album_id, const std::string& name,
                  const std::string& reason);
  // Counts a failure; keeps it for the list while fewer than kFailuresListed are kept.
  void add_failure(FailedPhoto failure);

  std::ostream& out_;
  std::ostream& err_;
  OutputMode mode_;
  std::vector<Album> albums_;
  std::vector<FailedPhoto> failures_;  // the first kFailuresListed failures, in order
  std::int64_t failures_total_ = 0;    // every failure, listed or not
  // Photos not tried because their host failed its certificate: one line per reason
  // (which names the host), with how many photos it kept from being tried.
  std::vector<std::pair<std::string, int>> untried_;
  int live_lines_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
  std::chrono::steady_clock::time_point started_;
};

// "1.5 MiB", "200 KiB", "17 B": binary units with one decimal from KiB on.
std::string human_bytes(std::int64_t bytes);

}  // namespace qqalbum::cli
