/*
 * Turns the events of a download run into output. In JSON mode each album, photo, warning and the
 * summary becomes one object per line on out; otherwise readable lines go to out and warnings and
 * failures to err. album_started registers an album and returns the index that photo, received,
 * album_warning and album_finished use to reach its tally. In live mode a block of per-album
 * progress lines sits at the bottom of err: text output first clears it, album_warning and
 * album_finished draw it again afterwards, and tick redraws it at most every 100 ms.
 */
#include "cli/run_report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/terminal_text.h"

namespace qqalbum::cli {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Only throttles tick; album_warning and album_finished redraw at once and reset the timer.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// No indent gives compact output, so each event is exactly one line; with ensure_ascii off,
// non-ASCII text is written as UTF-8, not as escapes.
std::string dump(const json& value) {
  // Names come from the service: anything that is not UTF-8 is replaced, never thrown.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// For example, 12.345 becomes "12.3 s".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", seconds);
  return text;
}

// Rounds to the nearest second, then shows h:mm:ss from an hour up and m:ss below it: 3725.4 gives
// "1:02:05", 75 gives "1:15".
std::string eta_text(double seconds) {
  const long long s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof(text), "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

// The word of each photo status in the report and its JSON lines.
const char* status_text(PhotoStatus status) {
  return status == PhotoStatus::saved     ? "saved"
         : status == PhotoStatus::present ? "present"
                                          : "failed";
}

// Falls back to the ID when the service gave no name, and passes the result through printable
// before it reaches the terminal.
std::string display_name(const std::string& name, const std::string& fallback) {
  return printable(name.empty() ? fallback : name);
}

}  // namespace

// Exact bytes below 1024, else one decimal in the largest unit under 1024: 1536 gives "1.5 KiB".
// The loop stops at TiB, so larger sizes print as many TiB.
std::string human_bytes(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

// started_ is the start of the whole run, used for the summary's elapsed seconds.
RunReport::RunReport(std::ostream& out, std::ostream& err, OutputMode mode)
    : out_(out), err_(err), mode_(mode), started_(Clock::now()) {}

// Flushing each line lets a program reading a pipe see every event as it happens.
void RunReport::json_line(const std::string& text) {
  out_ << text << '\n';
  out_.flush();
}

// Every failure is counted, but only the first kFailuresListed are kept; the summary reports the
// rest as "and N more failures".
void RunReport::add_failure(FailedPhoto failure) {
  ++failures_total_;
  if (failures_.size() < kFailuresListed) failures_.push_back(std::move(failure));
}

void RunReport::album_skipped(const std::string& album_id, const std::string& name,
                              const std::string& reason) {
  album_line("skipped", album_id, name, reason);
}

// Recorded with an empty photo name, so the summary lists the album alone.
void RunReport::album_failed(const std::string& album_id, const std::string& name,
                             const std::string& reason, FailureKind /*kind*/,
                             long /*http_status*/) {
  add_failure({name.empty() ? album_id : name, "", reason});
  album_line("failed", album_id, name, reason);
}

void RunReport::album_line(const char* status, const std::string& album_id, const std::string& name,
                           const std::string& reason) {
  if (mode_ == OutputMode::json) {
    json_line(dump({{"type", "album"},
                    {"status", status},
                    {"album_id", album_id},
                    {"album", name},
                    {"reason", reason}}));
    return;
  }
  clear_live();
  out_ << display_name(name, album_id) << ": " << status << " (" << reason << ")\n";
  out_.flush();
}

// albums_ is only appended to, so the returned index stays valid for the rest of the run.
int RunReport::album_started(const std::string& album_id, const std::string& name,
                             const std::string& folder, int total) {
  Album album;
  album.id = album_id;
  album.name = name;
  album.folder = folder;
  album.total = total;
  album.started = Clock::now();
  albums_.push_back(std::move(album));
  return static_cast<int>(albums_.size()) - 1;
}

// Only saved photos add bytes to the tally; present ones cost no transfer.
void RunReport::photo(int album, const PhotoEnd& end) {
  Album& a = albums_[static_cast<std::size_t>(album)];
  switch (end.status) {
    case PhotoStatus::saved:
      ++a.tally.saved;
      a.tally.bytes += end.bytes;
      break;
    case PhotoStatus::present:
      ++a.tally.present;
      break;
    case PhotoStatus::failed:
      ++a.tally.failed;
      // Host failures are not listed one by one: they are grouped by reason in first-seen order
      // with a photo count, and still count in tally.failed but not in failures_total_.
      if (end.host_failed) {
        auto it = std::find_if(untried_.begin(), untried_.end(),
                               [&](const auto& u) { return u.first == end.reason; });
        if (it == untried_.end()) it = untried_.insert(untried_.end(), {end.reason, 0});
        ++it->second;
        break;
      }
      add_failure(
          {a.name.empty() ? a.id : a.name, end.name.empty() ? end.id : end.name, end.reason});
      break;
  }
  // Text modes show photos only through the live counters and the album's closing line.
  if (mode_ != OutputMode::json) return;
  json line = {{"type", "photo"},   {"status", status_text(end.status)},
               {"album_id", a.id},  {"album", a.name},
               {"photo", end.name}, {"photo_id", end.id}};
  // Optional fields: file only when named, bytes only when not failed, reason only when given.
  if (!end.file.empty()) line["file"] = end.file;
  if (end.status != PhotoStatus::failed) line["bytes"] = end.bytes;
  if (!end.reason.empty()) line["reason"] = end.reason;
  json_line(dump(line));
}

// Written to err between clearing and redrawing the live block, so the warning scrolls above the
// progress lines.
void RunReport::album_warning(int album, const std::string& text) {
  const Album& a = albums_[static_cast<std::size_t>(album)];
  if (mode_ == OutputMode::json) {
    json_line(
        dump({{"type", "warning"}, {"album_id", a.id}, {"album", a.name}, {"message", text}}));
    return;
  }
  clear_live();
  err_ << display_name(a.name, a.id) << ": " << printable(text) << '\n';
  err_.flush();
  draw_live();
}

// Counts bytes as they arrive, feeding the live size and rate; tally.bytes counts only finished
// saves.
void RunReport::received(int album, std::int64_t bytes) {
  albums_[static_cast<std::size_t>(album)].received += bytes;
}

// running false drops the album from the live block; in JSON its status is "incomplete" when any
// photo failed.
void RunReport::album_finished(int album) {
  Album& a = albums_[static_cast<std::size_t>(album)];
  a.running = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - a.started).count();
  if (mode_ == OutputMode::json) {
    json_line(dump({{"type", "album"},
                    {"status", a.tally.failed > 0 ? "incomplete" : "done"},
                    {"album_id", a.id},
                    {"album", a.name},
                    {"folder", a.folder},
                    {"total", a.total},
                    {"saved", a.tally.saved},
                    {"present", a.tally.present},
                    {"failed", a.tally.failed},
                    {"bytes", a.tally.bytes}}));
    return;
  }
  clear_live();
  out_ << display_name(a.name, a.id) << ": " << a.tally.saved << " saved, " << a.tally.present
       << " present, " << a.tally.failed << " failed, " << human_bytes(a.tally.bytes) << " in "
       << seconds_text(seconds) << " -> " << printable(a.folder) << '\n';
  out_.flush();
  draw_live();
}

// Only live mode draws lines; resetting live_lines_ makes a second call do nothing.
void RunReport::clear_live() {
  if (mode_ != OutputMode::live || live_lines_ == 0) return;
  // Up to the first live line, then clear from there to the end of the screen.
  err_ << "\x1b[" << live_lines_ << "F\x1b[J";
  err_.flush();
  live_lines_ = 0;
}

// One line per running album, names padded to the widest running name but at most 30 columns.
void RunReport::draw_live() {
  if (mode_ != OutputMode::live) return;
  clear_live();
  const auto now = Clock::now();
  std::size_t name_width = 0;
  for (const Album& a : albums_) {
    if (a.running) name_width = std::max(name_width, display_width(display_name(a.name, a.id)));
  }
  name_width = std::min<std::size_t>(name_width, 30);
  for (const Album& a : albums_) {
    if (!a.running) continue;
    const int done = a.tally.saved + a.tally.present + a.tally.failed;
    const double seconds = std::chrono::duration<double>(now - a.started).count();
    // Average since the album started: 10 MiB received in 4 s shows 2.5 MiB/s.
    const double rate = seconds > 0 ? static_cast<double>(a.received) / seconds : 0;
    std::string name = display_name(a.name, a.id);
    err_ << pad_to_width(name, name_width) << "  " << done << '/' << a.total << "  "
         << human_bytes(a.received) << "  " << human_bytes(static_cast<std::int64_t>(rate)) << "/s";
    // Present photos count as done but not as fetched, since they took no time. The ETA is elapsed
    // time per fetched photo times the photos remaining: 20 s, 10 fetched, 30 left gives 60 s,
    // "1:00".
    const int fetched = a.tally.saved + a.tally.failed;
    const int remaining = a.total - done;
    if (fetched > 0 && remaining > 0) {
      err_ << "  ETA " << eta_text(seconds / fetched * remaining);
    }
    // ESC[K clears the rest of the line, so a shorter line leaves no old characters behind.
    err_ << "\x1b[K\n";
    ++live_lines_;
  }
  err_.flush();
  last_draw_ = now;
}

void RunReport::tick() {
  if (mode_ != OutputMode::live) return;
  if (Clock::now() - last_draw_ < kRedrawInterval) return;
  draw_live();
}

// Sums every album registered so far, finished or still running.
Tally RunReport::totals() const {
  Tally total;
  for (const Album& a : albums_) {
    total.saved += a.tally.saved;
    total.present += a.tally.present;
    total.failed += a.tally.failed;
    total.bytes += a.tally.bytes;
  }
  return total;
}

// JSON mode writes one summary object, with disk_full only when set; otherwise failures and notes
// go to err and the count line to out.
void RunReport::summary(const RunSummary& s) {
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  if (mode_ == OutputMode::json) {
    json line = {{"type", "summary"},
                 {"albums", s.albums},
                 {"skipped_albums", s.skipped_albums},
                 {"failed_albums", s.failed_albums},
                 {"saved", s.photos.saved},
                 {"present", s.photos.present},
                 {"failed", s.photos.failed},
                 {"not_tried", s.photos.not_tried},
                 {"bytes", s.photos.bytes},
                 {"seconds", seconds},
                 {"interrupted", s.interrupted},
                 {"connections", s.connections},
                 {"exit_status", s.exit_status}};
    if (s.disk_full) {
      line["disk_full"] = {{"folder", s.disk_full->folder},
                           {"free_bytes", s.disk_full->free_bytes},
                           {"before_start", s.disk_full->before_start},
                           {"kept_parts", s.disk_full->kept_parts},
                           {"kept_part_bytes", s.disk_full->kept_part_bytes}};
    }
    json_line(dump(line));
    return;
  }
  clear_live();
  if (!failures_.empty() || !untried_.empty()) {
    err_ << "failed:\n";
    for (const FailedPhoto& f : failures_) {
      err_ << "  " << printable(f.album);
      if (!f.photo.empty()) err_ << " / " << printable(f.photo);
      err_ << ": " << printable(f.reason) << '\n';
    }
    for (const auto& [reason, photos] : untried_) {
      err_ << "  " << photos << (photos == 1 ? " photo " : " photos ") << printable(reason) << '\n';
    }
    // Failures beyond the kept list, e.g. 130 counted with 100 kept gives "and 30 more failures".
    const auto unlisted = failures_total_ - static_cast<std::int64_t>(failures_.size());
    if (unlisted > 0) err_ << "  and " << unlisted << " more failures\n";
  }
  if (s.disk_full) {
    const DiskFull& full = *s.disk_full;
    // A negative free_bytes prints as unknown room instead of a size.
    err_ << "disk full: "
         << (full.free_bytes < 0 ? std::string("unknown room") : human_bytes(full.free_bytes))
         << " left in " << printable(full.folder);
    // before_start separates a disk found full before any photo began from one that filled
    // mid-run.
    if (full.before_start) {
      err_ << ", no room for one more photo; no photo was started";
    } else {
      err_ << "; no photo was started after it";
    }
    if (full.kept_parts > 0) {
      err_ << "; " << full.kept_parts << (full.kept_parts == 1 ? " .part file" : " .part files")
           << " of " << human_bytes(full.kept_part_bytes) << " kept for the next run";
    }
    err_ << '\n';
  }
  if (s.interrupted) {
    err_ << "interrupted: the .part files of unfinished photos stay for the next run\n";
  }
  err_.flush();
  out_ << s.albums << " albums, " << s.photos.saved << " photos saved, " << s.photos.present
       << " present, " << s.photos.failed << " failed";
  if (s.photos.not_tried > 0) out_ << ", " << s.photos.not_tried << " not tried";
  if (s.skipped_albums > 0) out_ << ", " << s.skipped_albums << " albums skipped";
  out_ << ", " << human_bytes(s.photos.bytes) << " in " << seconds_text(seconds);
  // A count of photos at once, not of connections: over HTTP/2 they are streams of one.
  if (s.connections > 0 && s.photos.saved > 0) out_ << ", " << s.connections << " at once";
  out_ << '\n';
  out_.flush();
}

}  // namespace qqalbum::cli
