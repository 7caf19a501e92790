#include "cli/download_run.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "cli/terminal_text.h"
#include "download/naming_rules.h"
#include "download/photo_archive.h"
#include "download/transfer_engine.h"

namespace qqalbum::cli {

namespace {

namespace fs = std::filesystem;

// Photo lists fetched at once, ahead of the transfers.
constexpr int kMaxListThreads = 4;
// Draws for a free numbered name before the photo is given up.
constexpr int kMaxNameDraws = 1000;

std::uint32_t fnv1a(std::string_view text, std::uint32_t hash = 2166136261u) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string hex8(std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[value & 0xF];
    value >>= 4;
  }
  return out;
}

// Anything at `path`, a dangling link included; a path that cannot be examined counts.
bool path_taken(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  return errno != ENOENT;
}

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Moves `from` to `to` only when nothing is at `to`; EEXIST in `error` when something is.
bool move_without_replace(const fs::path& from, const fs::path& to, int& error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  error = errno;
  if (error != EINVAL && error != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) {
    error = errno;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

std::string privacy_reason(AlbumPrivacy privacy) {
  return privacy == AlbumPrivacy::password_protected ? "password-protected" : "owner-only";
}

enum class PhotoState { fetch, present, failed };

struct Photo {
  PhotoEntry entry;
  std::string key;        // archive key: the photo ID, else "url:" + URL
  std::string file_name;  // final name in the album folder
  PhotoState state = PhotoState::fetch;
  std::string reason;  // why it failed before any transfer
};

// Photo lists fetched on a few threads in the order of their album IDs, ahead of the
// transfers that need them. A list cut short by the abort flag never becomes ready,
// so an interrupted run reports no album as failed for it.
class PhotoLists {
 public:
  PhotoLists(const Catalogue& catalogue, std::vector<std::string> ids, int threads,
             const volatile std::sig_atomic_t* abort, std::function<void()> arrived)
      : catalogue_(catalogue),
        ids_(std::move(ids)),
        lists_(ids_.size()),
        abort_(abort),
        arrived_(std::move(arrived)) {
    const int count = std::min(threads, static_cast<int>(ids_.size()));
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  ~PhotoLists() { stop(); }
  PhotoLists(const PhotoLists&) = delete;
  PhotoLists& operator=(const PhotoLists&) = delete;

  // true once list `index` has arrived or failed.
  bool ready(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return lists_[index].done;
  }
  // List `index` (only once ready); nullopt when it could not be fetched.
  PhotoList take(std::size_t index) {
    std::lock_guard lock(mutex_);
    return std::move(lists_[index].photos);
  }
  // No new list starts; waits for those under way.
  void stop() {
    stopping_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct List {
    bool done = false;
    PhotoList photos;
  };

  void work() {
    while (!stopping_) {
      const std::size_t index = next_++;
      if (index >= ids_.size()) return;
      auto photos = catalogue_.photos(ids_[index]);
      if (abort_ != nullptr && *abort_ != 0) return;
      {
        std::lock_guard lock(mutex_);
        lists_[index].done = true;
        lists_[index].photos = std::move(photos);
      }
      arrived_();
    }
  }

  const Catalogue& catalogue_;
  const std::vector<std::string> ids_;
  mutable std::mutex mutex_;
  std::vector<List> lists_;
  const volatile std::sig_atomic_t* abort_;
  std::function<void()> arrived_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

struct Album {
  AlbumRow row;
  std::size_t list = 0;  // its index in the PhotoLists
  PhotoListStatus list_status = PhotoListStatus::ok;
  std::vector<PhotoEntry> entries;

  bool prepared = false;
  bool failed = false;
  fs::path folder;
  std::string folder_text;  // relative to the output folder, for reports
  std::unique_ptr<PhotoArchive> archive;
  std::set<std::string> claimed;  // file names given out by this run
  std::vector<Photo> photos;
  std::size_t next = 0;  // next photo to hand to the engine
  int pending = 0;       // handed out and not finished
  int report = -1;       // handle in the report
  bool finished = false;
};

// The engine's source: albums in order, each prepared (folder, archive, names) when
// its list has arrived.
class RunSource final : public TransferSource {
 public:
  RunSource(const CliOptions& options, std::vector<Album>& albums, PhotoLists& lists,
            RunReport& report)
      : options_(options), albums_(albums), lists_(lists), report_(report) {}

  std::optional<TransferRequest> next() override {
    while (cursor_ < albums_.size()) {
      Album& album = albums_[cursor_];
      if (!album.prepared) {
        if (!lists_.ready(album.list)) return std::nullopt;
        PhotoList list = lists_.take(album.list);
        album.list_status = list.status;
        album.entries = std::move(list.photos);
        prepare(album);
      }
      while (!album.failed && album.next < album.photos.size()) {
        const std::size_t index = album.next++;
        Photo& photo = album.photos[index];
        if (photo.state != PhotoState::fetch) continue;
        ++album.pending;
        TransferRequest request;
        request.tag = (cursor_ << 32) | index;
        request.url = photo.entry.url;
        request.part_path = album.folder / part_name(photo);
        return request;
      }
      maybe_finish(album);
      ++cursor_;
    }
    return std::nullopt;
  }

  bool exhausted() const override { return cursor_ >= albums_.size(); }

  void finished(const TransferRequest& request, const TransferResult& result) override {
    Album& album = albums_[request.tag >> 32];
    Photo& photo = album.photos[request.tag & 0xFFFFFFFFu];
    --album.pending;
    if (result.outcome == TransferOutcome::complete) {
      land(album, photo, request.part_path, result.bytes);
    } else {
      remove_if_empty(request.part_path);
      if (result.outcome == TransferOutcome::aborted) {
        interrupted_ = true;
      } else {
        report_.photo(album.report, "failed", photo.entry.name, photo.entry.id, "", 0,
                      result.reason);
      }
    }
    maybe_finish(album);
  }

  void received(std::size_t tag, std::int64_t bytes) override {
    report_.received(albums_[tag >> 32].report, bytes);
  }

  void tick() override { report_.tick(); }

  bool unlisted() const { return unlisted_; }
  bool folder_failed() const { return folder_failed_; }

  // Albums the engine never reached (an interrupted run) are closed without a report.
  void finish_remaining() {
    for (Album& album : albums_) {
      if (album.prepared && !album.finished && album.pending == 0 &&
          album.next >= album.photos.size()) {
        maybe_finish(album);
      }
    }
  }

 private:
  NameBy name_by() const { return options_.name_by_id ? NameBy::photo_id : NameBy::photo_name; }

  static std::string list_failure(PhotoListStatus status) {
    switch (status) {
      case PhotoListStatus::no_server:
        return "no photo-list server in the route reply";
      case PhotoListStatus::empty_reply:
        return "no photo list came";
      case PhotoListStatus::unparsable:
        return "the photo list is not XML";
      case PhotoListStatus::ok:
        break;
    }
    return {};
  }

  // The photo's file name + "." + eight hex digits of its key and URL + ".part", so
  // that a later run finds it again and never continues another photo's bytes; a
  // name too long for that gets a short hidden one of sixteen hex digits instead.
  std::string part_name(const Photo& photo) const {
    const std::uint32_t first = fnv1a(photo.entry.url, fnv1a(photo.key + "\n"));
    std::string name = photo.file_name + "." + hex8(first) + ".part";
    if (name.size() <= kMaxNameBytes) return name;
    return "." + hex8(first) + hex8(fnv1a(photo.file_name, first)) + ".part";
  }

  void prepare(Album& album) {
    album.prepared = true;
    const std::string& id = album.row.album_id;
    const std::string& name = album.row.name;
    if (album.list_status != PhotoListStatus::ok) {
      album.failed = true;
      unlisted_ = true;
      report_.album_failed(id, name, list_failure(album.list_status));
      return;
    }
    // The account folder, then the album folder by the rules the window follows.
    std::string save_folder = options_.output_dir;
    if (save_folder.empty() || save_folder.back() != '/') save_folder += '/';
    const auto account = account_folder_path(save_folder, options_.qq);
    std::string chosen;
    bool found = false;
    std::error_code error;
    if (account) {
      fs::create_directory(*account, error);
      for (const std::string& candidate : album_folder_candidates(name, id, name_by())) {
        const fs::path folder =
            candidate.empty() ? fs::path(*account) : fs::path(*account) / candidate;
        fs::create_directory(folder, error);
        if (fs::is_directory(folder, error)) {
          album.folder = folder;
          chosen = candidate;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      album.failed = true;
      folder_failed_ = true;
      report_.album_failed(id, name, "no usable folder name");
      return;
    }
    album.folder_text = options_.qq + (chosen.empty() ? "" : "/" + chosen);
    album.archive = std::make_unique<PhotoArchive>(PhotoArchive::load(album.folder));

    album.photos.reserve(album.entries.size());
    for (PhotoEntry& entry : album.entries) {
      Photo photo;
      photo.entry = std::move(entry);
      photo.key = photo.entry.id.empty() ? "url:" + photo.entry.url : photo.entry.id;
      album.photos.push_back(std::move(photo));
    }
    album.entries.clear();
    album.entries.shrink_to_fit();

    // Present photos keep their names first, so that no new photo is given one.
    for (Photo& photo : album.photos) {
      const auto file = album.archive->file_for(photo.key);
      if (file && name_fits_file_system(*file) && is_plain_file(album.folder / *file)) {
        photo.state = PhotoState::present;
        photo.file_name = *file;
        album.claimed.insert(*file);
      }
    }
    for (Photo& photo : album.photos) {
      if (photo.state != PhotoState::fetch) continue;
      if (photo.entry.url.empty()) {
        photo.state = PhotoState::failed;
        photo.reason = "no URL in the photo list";
        continue;
      }
      const std::string base = photo_base_name(photo.entry, name_by());
      if (!photo_base_fits(base)) {
        photo.state = PhotoState::failed;
        photo.reason = "the name cannot be a file name";
        continue;
      }
      photo.file_name = free_name(album, photo, base, 0);
      if (photo.file_name.empty()) {
        photo.state = PhotoState::failed;
        photo.reason = "no free file name";
      }
    }

    album.report =
        report_.album_started(id, name, album.folder_text, static_cast<int>(album.photos.size()));
    for (const Photo& photo : album.photos) {
      if (photo.state == PhotoState::present) {
        report_.photo(album.report, "present", photo.entry.name, photo.entry.id,
                      album.folder_text + "/" + photo.file_name,
                      file_size(album.folder / photo.file_name), "");
      } else if (photo.state == PhotoState::failed) {
        report_.photo(album.report, "failed", photo.entry.name, photo.entry.id, "", 0,
                      photo.reason);
      }
    }
  }

  static std::int64_t file_size(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
  }

  // base + ".jpg" when free, else base + N + ".jpg" with N drawn from 100 to 10000 as
  // the window does, but from a sequence seeded by the photo, so that a later run
  // picks the same name again and finds its .part file. `skip` draws are passed over.
  std::string free_name(Album& album, const Photo& photo, const std::string& base, int skip) {
    const auto taken = [&](const std::string& file) {
      return album.claimed.count(file) > 0 || path_taken(album.folder / file);
    };
    std::string file = photo_file_name(base);
    if (skip == 0 && !taken(file)) {
      album.claimed.insert(file);
      return file;
    }
    std::mt19937 draws(fnv1a(base, fnv1a(photo.key)));
    std::uniform_int_distribution<int> number(kDrawnNumberMin, kDrawnNumberMax);
    for (int attempt = 0; attempt < kMaxNameDraws; ++attempt) {
      file = numbered_photo_file_name(base, number(draws));
      if (attempt < skip) continue;
      if (!taken(file)) {
        album.claimed.insert(file);
        return file;
      }
    }
    return {};
  }

  // Moves a whole .part file into place; when its name was taken meanwhile, another
  // numbered name is drawn.
  void land(Album& album, Photo& photo, const fs::path& part, std::int64_t bytes) {
    const std::string base = photo_base_name(photo.entry, name_by());
    for (int skip = 1; skip <= 8; ++skip) {
      int error = 0;
      if (move_without_replace(part, album.folder / photo.file_name, error)) {
        const std::string file = album.folder_text + "/" + photo.file_name;
        if (!album.archive->record(photo.key, photo.file_name)) {
          report_.photo(album.report, "saved", photo.entry.name, photo.entry.id, file, bytes,
                        "saved, but the archive could not be written");
        } else {
          report_.photo(album.report, "saved", photo.entry.name, photo.entry.id, file, bytes, "");
        }
        return;
      }
      if (error != EEXIST) break;
      photo.file_name = free_name(album, photo, base, skip);
      if (photo.file_name.empty()) break;
    }
    report_.photo(album.report, "failed", photo.entry.name, photo.entry.id, "", 0,
                  "cannot move the finished file into place");
  }

  static void remove_if_empty(const fs::path& part) {
    struct stat info {};
    if (::lstat(part.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
      ::unlink(part.c_str());
    }
  }

  void maybe_finish(Album& album) {
    if (album.finished || !album.prepared || album.failed) return;
    if (album.pending > 0 || album.next < album.photos.size()) return;
    album.finished = true;
    if (!interrupted_) report_.album_finished(album.report);
  }

 public:
  bool interrupted() const { return interrupted_; }

 private:
  const CliOptions& options_;
  std::vector<Album>& albums_;
  PhotoLists& lists_;
  RunReport& report_;
  std::size_t cursor_ = 0;
  bool unlisted_ = false;
  bool folder_failed_ = false;
  bool interrupted_ = false;
};

}  // namespace

int run_download(const CliOptions& options, const Catalogue& catalogue, RunReport& report,
                 std::ostream& err, const volatile std::sig_atomic_t* abort,
                 std::chrono::milliseconds backoff_base) {
  TransferSettings settings;
  settings.jobs = options.jobs;
  settings.retries = options.retries;
  settings.limit_rate = options.limit_rate;
  settings.stall_timeout_seconds = options.stall_timeout_seconds;
  settings.backoff_base = backoff_base;
  TransferEngine engine(settings);
  const int list_threads = std::min(kMaxListThreads, options.jobs);
  const auto wake = [&engine] { engine.wake(); };

  // Albums named on the command line have their photo lists asked for at once, while
  // the album list is still on its way; nothing is written before both are checked.
  std::optional<PhotoLists> named_lists;
  if (!options.all) named_lists.emplace(catalogue, options.album_ids, list_threads, abort, wake);

  const auto interrupted = [abort] { return abort != nullptr && *abort != 0; };
  const auto rows = catalogue.albums();
  if (interrupted()) {
    // Ctrl-C while the album list was on its way: nothing was written.
    RunSummary summary;
    summary.interrupted = true;
    summary.exit_status = kExitInterrupted;
    report.summary(summary);
    return kExitInterrupted;
  }
  if (!rows) {
    err << "qqalbum-cli: cannot list the albums of " << options.qq << '\n';
    return kExitNotListed;
  }

  // Every album ID is checked before anything is written.
  std::vector<std::pair<const AlbumRow*, std::size_t>> chosen;  // row, index of its list
  if (options.all) {
    for (const AlbumRow& row : *rows) chosen.emplace_back(&row, 0);
  } else {
    for (std::size_t i = 0; i < options.album_ids.size(); ++i) {
      const std::string& id = options.album_ids[i];
      const auto it = std::find_if(rows->begin(), rows->end(),
                                   [&](const AlbumRow& row) { return row.album_id == id; });
      if (it == rows->end()) {
        err << "qqalbum-cli: no album " << printable(id) << " in account " << options.qq << '\n';
        return kExitNotListed;
      }
      chosen.emplace_back(&*it, i);
    }
  }

  RunSummary summary;
  bool protected_named = false;
  std::vector<Album> albums;
  std::vector<std::string> ids;
  for (const auto& [row, list] : chosen) {
    if (row->privacy != AlbumPrivacy::public_album) {
      report.album_skipped(row->album_id, row->name, privacy_reason(row->privacy));
      ++summary.skipped_albums;
      if (!options.all) protected_named = true;
      continue;
    }
    Album album;
    album.row = *row;
    album.list = options.all ? ids.size() : list;
    ids.push_back(row->album_id);
    albums.push_back(std::move(album));
  }
  summary.albums = static_cast<int>(albums.size());

  std::optional<PhotoLists> all_lists;
  if (options.all) all_lists.emplace(catalogue, ids, list_threads, abort, wake);
  PhotoLists& lists = options.all ? *all_lists : *named_lists;

  RunSource source(options, albums, lists, report);
  const bool ran = engine.run(source, [abort] { return abort == nullptr || *abort == 0; });
  lists.stop();
  if (!ran) err << "qqalbum-cli: cannot set up the transfers\n";

  summary.interrupted = source.interrupted() || interrupted();
  if (!summary.interrupted) source.finish_remaining();
  for (const Album& album : albums) {
    if (album.failed) ++summary.failed_albums;
  }
  summary.photos = report.totals();
  if (summary.interrupted) {
    summary.exit_status = kExitInterrupted;
  } else if (source.unlisted() || !ran) {
    summary.exit_status = kExitNotListed;
  } else if (summary.photos.failed > 0 || protected_named || source.folder_failed()) {
    summary.exit_status = kExitFailed;
  } else {
    summary.exit_status = kExitOk;
  }
  report.summary(summary);
  return summary.exit_status;
}

}  // namespace qqalbum::cli
