#include "download/account_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "catalogue/route_lookup.h"
#include "download/photo_archive.h"
#include "download/photo_transfer.h"
#include "download/transfer_engine.h"

namespace qqalbum {

namespace {

namespace fs = std::filesystem;

// Photo lists fetched at once, ahead of the transfers.
constexpr int kMaxListThreads = 4;

// The account's route reply, fetched once for the whole run by whichever list asks
// first (the other list threads wait for it): every list of one account is served by
// the same two servers, and a lookup per album would cost a round trip each.
class RouteOnce {
 public:
  RouteOnce(ServiceHosts hosts, std::string qq) : hosts_(std::move(hosts)), qq_(std::move(qq)) {}

  // Both servers; a failed lookup (or one cut short by the event pump) finds neither.
  const AccountRoute& get() {
    std::call_once(once_, [this] { route_ = lookup_account_route(hosts_, qq_); });
    return route_;
  }
  const std::string& qq() const { return qq_; }

 private:
  const ServiceHosts hosts_;
  const std::string qq_;
  std::once_flag once_;
  AccountRoute route_;
};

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

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A .part file that never got a byte is removed; one with bytes stays for a later run.
void remove_if_empty(const fs::path& part) {
  struct stat info {};
  if (::lstat(part.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
    ::unlink(part.c_str());
  }
}

std::int64_t size_on_disk(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

std::string privacy_reason(AlbumPrivacy privacy) {
  return privacy == AlbumPrivacy::password_protected ? "password-protected" : "owner-only";
}

std::string list_failure(PhotoListStatus status) {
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

TransferSettings transfer_settings(const AccountSettings& settings) {
  TransferSettings out;
  out.jobs = settings.jobs;
  out.retries = settings.retries;
  out.limit_rate = settings.limit_rate;
  out.stall_timeout_seconds = settings.stall_timeout_seconds;
  out.backoff_base = settings.backoff_base;
  return out;
}

// Photo lists fetched on a few threads in the order of their album IDs, ahead of the
// transfers that need them. A list that ends after the keep-going test said no never
// becomes ready, so an interrupted run reports no album as failed for it.
class PhotoLists {
 public:
  PhotoLists(const AccountCatalogue& catalogue, std::vector<std::string> ids, int threads,
             const std::function<bool()>& keep_going, std::function<void()> arrived)
      : catalogue_(catalogue),
        ids_(std::move(ids)),
        lists_(ids_.size()),
        keep_going_(keep_going),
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
  // List `index` (only once ready), moved out.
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
      if (!keep_going_()) return;
      {
        std::lock_guard lock(mutex_);
        lists_[index].done = true;
        lists_[index].photos = std::move(photos);
      }
      arrived_();
    }
  }

  const AccountCatalogue& catalogue_;
  const std::vector<std::string> ids_;
  mutable std::mutex mutex_;
  std::vector<List> lists_;
  const std::function<bool()>& keep_going_;
  std::function<void()> arrived_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

enum class PhotoState { fetch, present, failed };

struct Photo {
  PhotoEntry entry;
  std::string key;        // archive key: the photo ID, else "url:" + URL
  std::string base;       // the base of its file name
  std::string file_name;  // final name in the album folder
  PhotoState state = PhotoState::fetch;
  std::string reason;  // why it failed before any transfer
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
  std::optional<PhotoArchive> archive;
  std::set<std::string> claimed;  // file names given out by this run
  std::vector<Photo> photos;
  std::size_t next = 0;  // next photo to hand to the engine
  int pending = 0;       // handed out and not finished
  int handle = -1;       // the observer's handle
  bool finished = false;
};

// The engine's source: albums in order, each prepared (folder, archive, names) when
// its list has arrived; finished photos moved into place and reported.
class AccountSource final : public TransferSource {
 public:
  AccountSource(const AccountSettings& settings, std::vector<Album>& albums, PhotoLists& lists,
                AccountObserver& observer, AccountOutcome& outcome)
      : settings_(settings),
        albums_(albums),
        lists_(lists),
        observer_(observer),
        outcome_(outcome) {}

  std::optional<TransferRequest> next() override {
    while (cursor_ < albums_.size()) {
      Album& album = albums_[cursor_];
      if (!album.prepared) {
        if (!lists_.ready(album.list)) return std::nullopt;
        take_list(album);
        prepare(album);
      }
      if (auto request = next_photo(album)) return request;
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
        report_failed(album, photo, result.reason);
      }
    }
    maybe_finish(album);
  }

  void received(std::size_t tag, std::int64_t bytes) override {
    observer_.received(albums_[tag >> 32].handle, bytes);
  }

  void tick() override { observer_.tick(); }

  bool interrupted() const { return interrupted_; }

  // Albums whose last photo ended without the engine asking for more are closed here.
  void finish_remaining() {
    for (Album& album : albums_) {
      if (album.prepared && album.next >= album.photos.size()) maybe_finish(album);
    }
  }

 private:
  void take_list(Album& album) {
    PhotoList list = lists_.take(album.list);
    album.list_status = list.status;
    album.entries = std::move(list.photos);
  }

  // The album's next photo still to fetch; nullopt when it has none left.
  std::optional<TransferRequest> next_photo(Album& album) {
    while (!album.failed && album.next < album.photos.size()) {
      const std::size_t index = album.next++;
      const Photo& photo = album.photos[index];
      if (photo.state != PhotoState::fetch) continue;
      ++album.pending;
      TransferRequest request;
      request.tag = (cursor_ << 32) | index;
      request.url = photo.entry.url;
      request.part_path = album.folder / part_name(photo);
      return request;
    }
    return std::nullopt;
  }

  // The photo's file name + "." + eight hex digits of its key and URL + ".part", so
  // that a later run finds it again and never continues another photo's bytes; a
  // name too long for that gets a short hidden one of sixteen hex digits instead.
  static std::string part_name(const Photo& photo) {
    const std::uint32_t first = fnv1a(photo.entry.url, fnv1a(photo.key + "\n"));
    std::string name = photo.file_name + "." + hex8(first) + ".part";
    if (name.size() <= kMaxNameBytes) return name;
    return "." + hex8(first) + hex8(fnv1a(photo.file_name, first)) + ".part";
  }

  void prepare(Album& album) {
    album.prepared = true;
    if (album.list_status != PhotoListStatus::ok) {
      outcome_.unlisted = true;
      return fail_album(album, list_failure(album.list_status));
    }
    if (!open_folder(album)) {
      outcome_.folder_failed = true;
      return fail_album(album, "no usable folder name");
    }
    album.archive.emplace(PhotoArchive::load(album.folder));
    take_entries(album);
    keep_present_names(album);
    name_new_photos(album);
    announce(album);
  }

  void fail_album(Album& album, const std::string& reason) {
    album.failed = true;
    observer_.album_failed(album.row.album_id, album.row.name, reason);
  }

  // The account folder, then the first album folder by the rules the window follows
  // that stands as a folder afterwards (created when missing); false when none does.
  bool open_folder(Album& album) {
    std::string save_folder = settings_.output_dir;
    if (save_folder.empty() || save_folder.back() != '/') save_folder += '/';
    const auto account = account_folder_path(save_folder, settings_.qq);
    if (!account) return false;
    std::error_code error;
    fs::create_directory(*account, error);
    for (const std::string& candidate :
         album_folder_candidates(album.row.name, album.row.album_id, settings_.name_by)) {
      // An empty name stands for the account folder itself.
      const fs::path folder =
          candidate.empty() ? fs::path(*account) : fs::path(*account) / candidate;
      fs::create_directory(folder, error);
      if (!fs::is_directory(folder, error)) continue;
      album.folder = folder;
      album.folder_text = settings_.qq + (candidate.empty() ? "" : "/" + candidate);
      return true;
    }
    return false;
  }

  static void take_entries(Album& album) {
    album.photos.reserve(album.entries.size());
    for (PhotoEntry& entry : album.entries) {
      Photo photo;
      photo.entry = std::move(entry);
      photo.key = photo.entry.id.empty() ? "url:" + photo.entry.url : photo.entry.id;
      album.photos.push_back(std::move(photo));
    }
    album.entries.clear();
    album.entries.shrink_to_fit();
  }

  // Present photos keep their names first, so that no new photo is given one.
  static void keep_present_names(Album& album) {
    for (Photo& photo : album.photos) {
      const auto file = album.archive->file_for(photo.key);
      if (file && name_fits_file_system(*file) && is_plain_file(album.folder / *file)) {
        photo.state = PhotoState::present;
        photo.file_name = *file;
        album.claimed.insert(*file);
      }
    }
  }

  void name_new_photos(Album& album) {
    for (Photo& photo : album.photos) {
      if (photo.state != PhotoState::fetch) continue;
      photo.reason = first_name(album, photo);
      if (!photo.reason.empty()) photo.state = PhotoState::failed;
    }
  }

  // Gives `photo` its file name; "" when it got one, else why it cannot be fetched.
  std::string first_name(Album& album, Photo& photo) const {
    if (photo.entry.url.empty()) return "no URL in the photo list";
    photo.base = photo_base_name(photo.entry, settings_.name_by);
    if (!photo_base_fits(photo.base)) return "the name cannot be a file name";
    photo.file_name = draw_name(album, photo, 0);
    return photo.file_name.empty() ? "no free file name" : "";
  }

  // A free name for `photo` by the naming rules, claimed for it; "" when none turned
  // up. Numbers come from a sequence seeded by the photo's base and key, so that a
  // later run picks the same name again and finds its .part file; `skip` draws of it
  // are passed over.
  static std::string draw_name(Album& album, const Photo& photo, int skip) {
    const auto taken = [&album](const std::string& file) {
      return album.claimed.count(file) > 0 || path_taken(album.folder / file);
    };
    std::mt19937 draws(fnv1a(photo.base, fnv1a(photo.key)));
    std::string file = free_photo_name(photo.base, taken, draws, skip);
    if (!file.empty()) album.claimed.insert(file);
    return file;
  }

  // The album to the observer, then the photos that ended before any transfer.
  void announce(Album& album) {
    album.handle = observer_.album_started(album.row.album_id, album.row.name, album.folder_text,
                                           static_cast<int>(album.photos.size()));
    for (const Photo& photo : album.photos) {
      if (photo.state == PhotoState::present) {
        report(album, photo, PhotoStatus::present, size_on_disk(album.folder / photo.file_name),
               "");
      } else if (photo.state == PhotoState::failed) {
        report_failed(album, photo, photo.reason);
      }
    }
  }

  // Moves a whole .part file into place; when its name was taken meanwhile, another
  // numbered name is drawn, at most kMaxNameTakenTries times.
  void land(Album& album, Photo& photo, const fs::path& part, std::int64_t bytes) {
    for (int tries = 1; tries <= kMaxNameTakenTries; ++tries) {
      const PlaceResult placed = move_into_place(part, album.folder / photo.file_name);
      if (placed == PlaceResult::placed) return record(album, photo, bytes);
      if (placed == PlaceResult::failed) break;
      photo.file_name = draw_name(album, photo, tries);
      if (photo.file_name.empty()) break;
    }
    report_failed(album, photo, "cannot move the finished file into place");
  }

  // A photo in place: into the archive, then to the observer.
  void record(Album& album, const Photo& photo, std::int64_t bytes) {
    const bool recorded = album.archive->record(photo.key, photo.file_name);
    report(album, photo, PhotoStatus::saved, bytes,
           recorded ? "" : "saved, but the archive could not be written");
  }

  void report_failed(const Album& album, const Photo& photo, const std::string& reason) {
    PhotoEnd end;
    end.name = photo.entry.name;
    end.id = photo.entry.id;
    end.reason = reason;
    count(end);
    observer_.photo(album.handle, end);
  }

  void report(const Album& album, const Photo& photo, PhotoStatus status, std::int64_t bytes,
              const std::string& reason) {
    PhotoEnd end;
    end.status = status;
    end.name = photo.entry.name;
    end.id = photo.entry.id;
    end.file = album.folder_text + "/" + photo.file_name;
    end.bytes = bytes;
    end.reason = reason;
    count(end);
    observer_.photo(album.handle, end);
  }

  void count(const PhotoEnd& end) {
    PhotoCounts& counts = outcome_.photos;
    switch (end.status) {
      case PhotoStatus::saved:
        ++counts.saved;
        counts.bytes += end.bytes;
        break;
      case PhotoStatus::present:
        ++counts.present;
        break;
      case PhotoStatus::failed:
        ++counts.failed;
        break;
    }
  }

  void maybe_finish(Album& album) {
    if (album.finished || !album.prepared || album.failed) return;
    if (album.pending > 0 || album.next < album.photos.size()) return;
    album.finished = true;
    if (!interrupted_) observer_.album_finished(album.handle);
  }

  const AccountSettings& settings_;
  std::vector<Album>& albums_;
  PhotoLists& lists_;
  AccountObserver& observer_;
  AccountOutcome& outcome_;
  std::size_t cursor_ = 0;
  bool interrupted_ = false;
};

// One run from the album list to the last photo, on the caller's thread.
class AccountRun {
 public:
  AccountRun(const AccountSettings& settings, const AccountCatalogue& catalogue,
             AccountObserver& observer, const std::function<bool()>& keep_going)
      : settings_(settings),
        catalogue_(catalogue),
        observer_(observer),
        keep_going_([&keep_going] { return !keep_going || keep_going(); }),
        engine_(transfer_settings(settings)),
        list_threads_(std::min(kMaxListThreads, settings.jobs)) {}

  AccountOutcome run() {
    // Albums named by ID have their photo lists asked for at once, while the album list
    // is still on its way; nothing is written before both are checked.
    if (!settings_.all) start_lists(settings_.album_ids);
    const auto rows = catalogue_.albums();
    if (!keep_going_()) {
      outcome_.interrupted = true;
      return outcome_;
    }
    if (!rows) {
      outcome_.album_list_failed = true;
      return outcome_;
    }
    if (!choose(*rows)) return outcome_;
    keep_public();
    if (settings_.all) start_lists(list_ids_);
    transfer();
    return outcome_;
  }

 private:
  void start_lists(std::vector<std::string> ids) {
    lists_.emplace(catalogue_, std::move(ids), list_threads_, keep_going_,
                   [this] { engine_.wake(); });
  }

  // The chosen rows with the index of each one's photo list (by position among the
  // named IDs); false, with the ID in the outcome, when a named album is not listed.
  bool choose(const std::vector<AlbumRow>& rows) {
    if (settings_.all) {
      for (const AlbumRow& row : rows) chosen_.emplace_back(row, 0);
      return true;
    }
    for (std::size_t i = 0; i < settings_.album_ids.size(); ++i) {
      const std::string& id = settings_.album_ids[i];
      const auto it = std::find_if(rows.begin(), rows.end(),
                                   [&](const AlbumRow& row) { return row.album_id == id; });
      if (it == rows.end()) {
        outcome_.unknown_album = id;
        return false;
      }
      chosen_.emplace_back(*it, i);
    }
    return true;
  }

  // Protected albums are reported as skipped; the public ones become the run's albums.
  void keep_public() {
    for (auto& [row, list] : chosen_) {
      if (row.privacy != AlbumPrivacy::public_album) {
        observer_.album_skipped(row.album_id, row.name, privacy_reason(row.privacy));
        ++outcome_.skipped_albums;
        if (!settings_.all) outcome_.protected_named = true;
        continue;
      }
      Album album;
      album.row = std::move(row);
      album.list = settings_.all ? list_ids_.size() : list;
      list_ids_.push_back(album.row.album_id);
      albums_.push_back(std::move(album));
    }
    outcome_.albums = static_cast<int>(albums_.size());
  }

  void transfer() {
    AccountSource source(settings_, albums_, *lists_, observer_, outcome_);
    outcome_.engine_failed = !engine_.run(source, keep_going_);
    lists_->stop();
    outcome_.interrupted = source.interrupted() || !keep_going_();
    if (!outcome_.interrupted) source.finish_remaining();
    outcome_.failed_albums = static_cast<int>(
        std::count_if(albums_.begin(), albums_.end(), [](const Album& a) { return a.failed; }));
  }

  const AccountSettings& settings_;
  const AccountCatalogue& catalogue_;
  AccountObserver& observer_;
  const std::function<bool()> keep_going_;
  TransferEngine engine_;
  const int list_threads_;
  std::vector<std::pair<AlbumRow, std::size_t>> chosen_;  // row, index of its list
  std::vector<std::string> list_ids_;                     // of --all: one per public album
  std::vector<Album> albums_;
  AccountOutcome outcome_;
  // Last, so that its threads are joined before anything they use goes away.
  std::optional<PhotoLists> lists_;
};

}  // namespace

AccountCatalogue account_catalogue(const ServiceHosts& hosts, const std::string& qq) {
  const auto route = std::make_shared<RouteOnce>(hosts, qq);
  AccountCatalogue catalogue;
  catalogue.albums = [route]() -> std::optional<std::vector<AlbumRow>> {
    const AccountRoute& servers = route->get();
    if (!servers.album_server) return std::nullopt;
    return fetch_album_rows_from(*servers.album_server, route->qq());
  };
  catalogue.photos = [route](const std::string& album_id) {
    const AccountRoute& servers = route->get();
    if (!servers.photo_server) return PhotoList{PhotoListStatus::no_server, {}};
    return fetch_photo_list_from(*servers.photo_server, route->qq(), album_id);
  };
  return catalogue;
}

AccountOutcome run_account_download(const AccountSettings& settings,
                                    const AccountCatalogue& catalogue, AccountObserver& observer,
                                    const std::function<bool()>& keep_going) {
  return AccountRun(settings, catalogue, observer, keep_going).run();
}

}  // namespace qqalbum
