#include "download/account_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "catalogue/route_lookup.h"
#include "download/file_system.h"
#include "download/photo_archive.h"
#include "download/photo_landing.h"
#include "download/photo_transfer.h"
#include "download/transfer_engine.h"
#include "download/unique_fd.h"
#include "net/connection_cache.h"
#include "net/url_helpers.h"
#include "text/encoding.h"

namespace qqalbum {

namespace {

namespace fs = std::filesystem;

// Photo lists fetched at once, ahead of the transfers.
constexpr int kMaxListThreads = 4;
// An album folder whose lock or archive finds no free descriptor is tried again for
// this long, as long as a photo waits for one, before the album fails with that cause.
constexpr auto kFolderDescriptorWait = std::chrono::seconds(60);
// Album folders locked at once: an eighth of the descriptor limit, at least
// kMinFoldersHeld and at most kMaxFoldersHeld. Tiny photos land slower than they arrive,
// so without it the albums waiting on the landing thread would take every descriptor
// with their locks; a further album waits for an earlier one to finish.
constexpr int kMinFoldersHeld = 4;
constexpr int kMaxFoldersHeld = 256;

// Descriptors the process may still open: its soft limit less those open now; -1 when
// the limit cannot be read or is infinite.
int descriptors_free() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  std::error_code error;
  std::int64_t open_now = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++open_now;
  }
  if (error) return -1;
  // The listing's own descriptor was counted too.
  return static_cast<int>(std::clamp<std::int64_t>(
      static_cast<std::int64_t>(limit.rlim_cur) - (open_now - 1), 0, 1 << 20));
}

// The album folders the descriptor limit leaves room to hold locked at once.
int folders_held_at_most() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxFoldersHeld;
  }
  return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / 8, kMinFoldersHeld, kMaxFoldersHeld));
}

// How the lists of a run with `settings` are asked for: over `connections`, under the
// photos' stall rule, tried again as photos are (the same passing failures, back-off
// and Retry-After).
FetchOptions list_options(const TransferSettings& settings, ConnectionCache* connections) {
  FetchOptions options;
  options.connections = connections;
  options.stall_seconds = std::max(1, settings.stall_timeout_seconds);
  options.low_speed_bytes_per_second = settings.low_speed_bytes_per_second;
  options.retries = std::max(0, settings.retries);
  options.retry_delay = [settings](int retry, const std::string& retry_after) {
    std::random_device random;  // a retry is rare: no generator kept for it
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    return retry_delay(settings, retry, retry_after, jitter(random));
  };
  return options;
}

// The account's route reply, fetched once for the whole run by whichever list asks
// first (the other list threads wait for it): every list of one account is served by
// the same two servers, and a lookup per album would cost a round trip each.
class RouteOnce {
 public:
  RouteOnce(ServiceHosts hosts, std::string qq) : hosts_(std::move(hosts)), qq_(std::move(qq)) {}

  // Both servers; a failed lookup (or one cut short by the event pump) finds neither.
  const AccountRoute& get() {
    std::call_once(once_, [this] {
      route_ = lookup_account_route(hosts_, qq_, options_);
      if (route_.photo_server) open_to(*route_.photo_server, photos_ahead_);
    });
    return route_;
  }
  const std::string& qq() const { return qq_; }
  // Kept-alive connections of every request of the run.
  const std::shared_ptr<ConnectionCache>& connections() const { return connections_; }
  // How every list request of the run goes: its connections, stall rule and retries.
  const FetchOptions& options() const { return options_; }
  // The run's keep-going test, which stops the reading of a list reply; empty: never.
  const std::function<bool()>& keep_going() const { return keep_going_; }
  // The run's stall rule, retries and keep-going test for every later request; before
  // the first get() or once no list is under way.
  void follow(const TransferSettings& settings, std::function<bool()> keep_going) {
    options_ = list_options(settings, connections_.get());
    keep_going_ = std::move(keep_going);
  }

  // Opens `lists` connections to the route server now and, once the lookup names the
  // photo-list server, `photos` to that one; before the first get().
  void open_ahead(int lists, int photos) {
    photos_ahead_ = photos;
    // One more for the lists: the lookup itself takes one when it is ready before
    // libcurl's own connect would be.
    if (lists > 0) open_to(hosts_.route_server_host, lists + 1);
  }

 private:
  // `count` connections ahead to `server` ("host" or "host:port").
  void open_to(const std::string& server, int count) {
    const std::string url = "http://" + server + "/";
    const int port = split_port(url);
    connections_->open_ahead(split_host(url), port == 0 ? 80 : port, count);
  }

  const ServiceHosts hosts_;
  const std::string qq_;
  const std::shared_ptr<ConnectionCache> connections_ = std::make_shared<ConnectionCache>();
  // Set before the first list, read only afterwards (by the list threads too).
  FetchOptions options_ = list_options(TransferSettings{}, connections_.get());
  std::function<bool()> keep_going_;  // as options_
  int photos_ahead_ = 0;              // set before the lookup, read by it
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

// A .part file that never got a byte is removed, its validators first (they are
// written as a reply's first bytes head for the disk, so a write that failed there
// leaves them beside an empty file; gone first, a crash between leaves no validators
// without their file); one with bytes stays for a later run, validators and all.
void remove_if_empty(const fs::path& part, FileSystem& fs) {
  struct stat info {};
  if (::lstat(part.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
    drop_part_validators(part, fs);
    fs.unlink(part);
  }
}

std::int64_t size_on_disk(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

// Why an album's photo list failed: its own cause when it says one.
std::string list_failure(PhotoListStatus status, const std::string& cause) {
  if (!cause.empty()) return "photo list: " + cause;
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

// The kind of an album's failed photo list: the cap, an error status, or any other.
FailureKind list_failure_kind(const PhotoList& list) {
  if (list.too_long) return FailureKind::list_too_long;
  if (list.http_status != 0 && (list.http_status < 200 || list.http_status > 299)) {
    return FailureKind::http_status;
  }
  return FailureKind::list_failed;
}

// `settings` with the catalogue's connections for the engine to take opened ones from.
TransferSettings with_connections(TransferSettings settings, ConnectionCache* connections) {
  settings.connections = connections;
  return settings;
}

// Albums whose photo lists may be read ahead of the one being transferred: the jobs
// asked for, or with kAutoJobs the transfers it starts with.
int read_ahead(const AccountSettings& settings) {
  const int jobs = settings.transfer.jobs;
  return jobs == kAutoJobs ? kAutoJobsStart : std::max(1, jobs);
}

// Photo lists fetched on a few threads in the order of their album IDs, ahead of the
// transfers that need them, but never more than `ahead` lists beyond the last one
// taken: list k + ahead does not start before list k was taken (or discarded), so at
// most `ahead` lists are under way or waiting at once, however long an album takes. A
// list that ends after the keep-going test said no never becomes ready, so an
// interrupted run reports no album as failed for it.
class PhotoLists {
 public:
  PhotoLists(const AccountCatalogue& catalogue, std::vector<std::string> ids, int threads,
             int ahead, const std::function<bool()>& keep_going, std::function<void()> arrived)
      : catalogue_(catalogue),
        ids_(std::move(ids)),
        lists_(ids_.size()),
        ahead_(static_cast<std::size_t>(std::max(1, ahead))),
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
  // List `index` (only once ready), moved out; lets the lists behind it start.
  PhotoList take(std::size_t index) {
    std::lock_guard lock(mutex_);
    release(index);
    return std::move(lists_[index].photos);
  }
  // List `index` is not needed (its album is left out): dropped now or when it comes.
  void discard(std::size_t index) {
    std::lock_guard lock(mutex_);
    release(index);
    lists_[index].photos = PhotoList{};
  }
  // No new list starts; waits for those under way.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct List {
    bool done = false;
    bool released = false;
    PhotoList photos;
  };

  // Under mutex_.
  void release(std::size_t index) {
    lists_[index].released = true;
    while (released_ < lists_.size() && lists_[released_].released) ++released_;
    room_.notify_all();
  }

  void work() {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        if (stopping_ || next_ >= ids_.size()) return;
        index = next_++;
        // The read-ahead window: wait (asking the keep-going test now and then) until
        // the list `ahead` places before this one was taken.
        while (!stopping_ && index >= released_ + ahead_) {
          room_.wait_for(lock, std::chrono::milliseconds(100));
          if (!keep_going_()) return;
        }
        if (stopping_) return;
      }
      auto photos = catalogue_.photos(ids_[index]);
      if (!keep_going_()) return;
      {
        std::lock_guard lock(mutex_);
        lists_[index].done = true;
        if (!lists_[index].released) lists_[index].photos = std::move(photos);
      }
      arrived_();
    }
  }

  const AccountCatalogue& catalogue_;
  const std::vector<std::string> ids_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::vector<List> lists_;
  const std::size_t ahead_;
  const std::function<bool()>& keep_going_;
  std::function<void()> arrived_;
  std::size_t next_ = 0;      // the next list to start; under mutex_
  std::size_t released_ = 0;  // lists before this one are all taken or discarded
  bool stopping_ = false;     // under mutex_
  std::vector<std::thread> threads_;
};

constexpr const char* kFolderBusy = "another download is writing this folder";

// Removes the validators files in `folder` whose .part is gone (a crash between a
// photo's move and their removal, a .part removed by hand; of this version and older
// ones, which share the name), and every half-written one (".valid.new"). Only in a
// folder this run holds locked, before any transfer writes there. false when the
// folder cannot be read (tried again at its next lock).
bool sweep_validators(const fs::path& folder, FileSystem& fs) {
  std::set<std::string> wanted;
  std::vector<fs::path> validators;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".part")) wanted.insert(part_validators_path(it->path()).filename());
    if (name.rfind(".qqa-", 0) == 0 && (name.ends_with(".valid") || name.ends_with(".valid.new"))) {
      validators.push_back(it->path());
    }
  }
  if (error) return false;
  for (const fs::path& path : validators) {
    if (wanted.count(path.filename().string()) == 0) fs.unlink(path);
  }
  return true;
}

// Names no album folder may take, in the account download only: the archive and the
// lock files ("" stands for the account folder, where other albums' folders live), the
// transfer core's hidden temporary and validators files, and .part files.
bool reserved_folder_name(const std::string& name) {
  return name.rfind(".qqa", 0) == 0 || name.ends_with(".part");
}

// The exclusive lock of `folder` for this run: "" when taken, else why not, with its
// kind in `kind`; `error` is the errno of a lock file that could not be opened (0
// otherwise).
std::string lock_folder(const fs::path& folder, UniqueFd& lock, FailureKind& kind, int& error) {
  const fs::path path = folder / kLockFileName;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  error = fd.get() < 0 ? errno : 0;
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    kind = failure_kind_from_errno(error != 0 ? error : errno);
    return std::string("cannot lock this folder: ") + std::strerror(error != 0 ? error : errno);
  }
  kind = FailureKind::other;
  if (!S_ISREG(info.st_mode)) return "cannot lock this folder: its lock file is not a plain file";
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      kind = FailureKind::folder_busy;
      return kFolderBusy;
    }
    kind = failure_kind_from_errno(errno);
    return std::string("cannot lock this folder: ") + std::strerror(errno);
  }
  kind = FailureKind::none;
  lock = std::move(fd);
  return "";
}

enum class PhotoState {
  fetch,    // handed to the transfers
  present,  // its file is there; not fetched
  waiting,  // its key is being fetched for an earlier photo of the folder
  failed,   // not fetched
};

struct Photo {
  PhotoEntry entry;
  std::string key;        // archive key: archive_key() with its occurrence in the list
  std::string base;       // the base of its file name
  std::string file_name;  // final name in the album folder
  int next_name = 0;      // the next of its name sequence to try
  int land_tries = 0;     // moves into place tried
  // Its file stands at file_name but is damaged (the archive records it as this
  // photo's with another length): the fetched photo replaces it.
  bool replace = false;
  PhotoState state = PhotoState::fetch;
  std::string reason;  // why it failed before any transfer
  FailureKind kind = FailureKind::none;
  long http_status = 0;  // with kind http_status
};

// A photo key of a folder as this run handles it.
struct KeyState {
  enum class Stage { fetching, landed, failed } stage = Stage::fetching;
  std::string file;    // its file name once landed
  std::string reason;  // why it failed
  FailureKind kind = FailureKind::none;
  long http_status = 0;
  std::vector<std::size_t> waiters;  // tags of later photos with the same key
};

// One album folder of the run, shared by every album that lands in it.
struct Folder {
  fs::path path;
  std::string text;  // relative to the output folder, for reports
  std::string busy;  // why no album may write here; "" while this run holds the lock
  FailureKind busy_kind = FailureKind::none;
  UniqueFd lock;
  std::optional<PhotoArchive> archive;
  std::set<std::string> claimed;         // file names given out by this run
  std::map<std::string, KeyState> keys;  // every key handled in this folder
  std::set<std::string> warned;          // archive problems already said
  std::vector<int> albums;               // observer handles of the albums that use it
  // Albums of the run writing here now (started, not finished): while there are none,
  // the lock is given back and the archive dropped, so that an account of many albums
  // holds the descriptors of the folders it writes, not of every folder it wrote.
  int users = 0;
  // Handed to the landing thread to be given back (archive flushed, lock closed), and
  // not yet heard back: no album may lock it again meanwhile.
  bool giving_back = false;
  // Validators files left without their .part were removed, once per run.
  bool swept = false;
};

struct Album {
  AlbumRow row;
  std::size_t list = 0;  // its index in the PhotoLists
  PhotoListStatus list_status = PhotoListStatus::ok;
  std::string list_cause;  // why its photo list failed, as the list says
  FailureKind list_kind = FailureKind::none;
  long list_http_status = 0;  // the list's status when list_kind is http_status
  std::vector<PhotoEntry> entries;
  int named = 0;  // photos its list named, once a list came

  bool listed = false;  // its photo list has been taken
  bool prepared = false;
  bool failed = false;
  Folder* folder = nullptr;  // owned by the AccountSource
  std::vector<Photo> photos;
  std::size_t next = 0;  // next photo to hand to the engine
  int pending = 0;       // handed out or waiting, and not finished
  int handle = -1;       // the observer's handle
  bool writing = false;  // counted among its folder's users
  bool finished = false;
};

// Asks the keep-going test now and then in the long loops over an album's photos.
class Pace {
 public:
  explicit Pace(const std::function<bool()>& keep_going) : keep_going_(keep_going) {}

  // true, every kKeepGoingEvery calls, while the keep-going test says go on.
  bool still_going(std::size_t index) const {
    constexpr std::size_t kKeepGoingEvery = 4096;
    return index % kKeepGoingEvery != kKeepGoingEvery - 1 || keep_going_();
  }

 private:
  const std::function<bool()>& keep_going_;
};

// Marks `photo` failed before any transfer, with its reason.
void fail_photo(Photo& photo, std::string reason, FailureKind kind, long http_status = 0) {
  photo.state = PhotoState::failed;
  photo.reason = std::move(reason);
  photo.kind = kind;
  photo.http_status = http_status;
}

// The photo's file name + "." + eight hex digits of its key and URL + ".part", so
// that a later run finds it again and never continues another photo's bytes; a
// name too long for that gets a short hidden one of sixteen hex digits instead.
std::string part_name(const Photo& photo) {
  const std::uint32_t first = fnv1a(photo.entry.url, fnv1a("\n", fnv1a(photo.key)));
  std::string name = photo.file_name + "." + hex8(first) + ".part";
  if (name.size() <= kMaxNameBytes) return name;
  std::string hidden(1, '.');
  hidden += hex8(first);
  hidden += hex8(fnv1a(photo.file_name, first));
  hidden += ".part";
  return hidden;
}

// The album's photo list, taken from the lists read ahead: its status and entries.
void take_list(Album& album, PhotoLists& lists) {
  album.listed = true;
  PhotoList list = lists.take(album.list);
  album.list_status = list.status;
  album.list_cause = list.cause;
  if (list.status != PhotoListStatus::ok) {
    album.list_kind = list_failure_kind(list);
    if (album.list_kind == FailureKind::http_status) album.list_http_status = list.http_status;
  } else {
    album.named = static_cast<int>(list.photos.size());
  }
  album.entries = std::move(list.photos);
}

// The album's entries as photos, each with its archive key (its occurrence in the list
// told apart); false when the keep-going test said no meanwhile.
bool take_entries(Album& album, const Pace& pace) {
  album.photos.reserve(album.entries.size());
  std::map<std::string, int> seen;  // occurrences of each plain key in the list
  std::set<std::string> used;       // keys given out; an ID may itself end in "#2"
  for (PhotoEntry& entry : album.entries) {
    if (!pace.still_going(album.photos.size())) return false;
    Photo photo;
    photo.entry = std::move(entry);
    int& occurrence = seen[archive_key(photo.entry, 1)];
    do {
      photo.key = archive_key(photo.entry, ++occurrence);
    } while (!used.insert(photo.key).second);
    album.photos.push_back(std::move(photo));
  }
  album.entries.clear();
  album.entries.shrink_to_fit();
  return true;
}

// The album folders of the run: each made once and shared by every album that lands in
// it; locked and its archive loaded while albums write there, given back (archive
// flushed first, on the landing thread) once the last of them finished, locked and
// loaded again when a later album reaches it once that give-back is done. The folder's
// state in the run (claimed names, keys) stays.
class AlbumFolders {
 public:
  AlbumFolders(const AccountSettings& settings, FileSystem& fs) : settings_(settings), fs_(fs) {}

  // The account folder, then the first album folder by the rules the window follows
  // that stands as a folder afterwards (created when missing) and is not a reserved
  // name; "" when the album has its folder (locked for this run, or shared with an
  // earlier album of the run), else why not, with its kind in `kind`: bad_name when no
  // name would do, the kind of the file system's refusal when a folder could not be made
  // (a read-only save folder, a full disk), folder_busy. `short_of_descriptors` when the
  // lock or the archive found no free descriptor (the folder's lock and archive are then
  // not kept); `no_room` when the folder would have to be locked while as many folders
  // as the run may hold are, or while its own give-back is still on the landing thread
  // (nothing done; asked again once a give-back is done).
  std::string open_folder(Album& album, FailureKind& kind, bool& short_of_descriptors,
                          bool& no_room) {
    kind = FailureKind::bad_name;
    std::string save_folder = settings_.output_dir;
    if (save_folder.empty() || save_folder.back() != '/') save_folder += '/';
    const auto account = account_folder_path(save_folder, settings_.qq);
    if (!account) return "no usable folder name";
    std::error_code error;
    fs::create_directory(*account, error);
    // The file system's own refusal, when it refused a folder for a reason that no other
    // name would change.
    std::error_code refused;
    if (error && failure_kind_from_errno(error.value()) != FailureKind::other) refused = error;
    for (const std::string& candidate :
         album_folder_candidates(album.row.name, album.row.album_id, settings_.name_by)) {
      if (reserved_folder_name(candidate)) continue;
      // An empty name stands for the account folder itself.
      const fs::path path = candidate.empty() ? fs::path(*account) : fs::path(*account) / candidate;
      fs::create_directory(path, error);
      if (error && !refused && failure_kind_from_errno(error.value()) != FailureKind::other) {
        refused = error;
      }
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      // One state per folder on disk, however the album reached it.
      auto& folder = folders_[{info.st_dev, info.st_ino}];
      const bool known = folder != nullptr;
      if (!known) {
        folder = std::make_unique<Folder>();
        folder->path = path;
        folder->text = settings_.qq + (candidate.empty() ? "" : "/" + candidate);
      }
      // Its archive is being flushed and its lock closed on the landing thread: the
      // album waits for that rather than lock a folder whose lock this run still holds.
      if (folder->giving_back) {
        no_room = true;
        return "";
      }
      // Not held by this run (new, given back, or busy before): locked and loaded again.
      if (folder->lock.get() < 0) {
        if (held_ >= max_held_) {
          no_room = true;
          if (!known) folders_.erase({info.st_dev, info.st_ino});
          return "";
        }
        int open_error = 0;
        folder->archive.reset();
        folder->busy = lock_folder(path, folder->lock, folder->busy_kind, open_error);
        if (folder->busy.empty()) {
          folder->archive.emplace(PhotoArchive::load(path, fs_));
          open_error = folder->archive->open_error();
          // Locked, before any transfer of the run writes here.
          if (!folder->swept) folder->swept = sweep_validators(path, fs_);
        }
        if (open_error == EMFILE || open_error == ENFILE) {
          short_of_descriptors = true;
          // Neither kept, so the next try opens both again; the last try's cause stays.
          if (std::chrono::steady_clock::now() <
              descriptor_deadline_.value_or(std::chrono::steady_clock::time_point::max())) {
            if (known) {
              folder->lock = UniqueFd();
              folder->archive.reset();
            } else {
              folders_.erase({info.st_dev, info.st_ino});
            }
            return "";
          }
        }
        if (folder->lock.get() >= 0) ++held_;
      }
      album.folder = folder.get();
      kind = folder->busy_kind;
      return folder->busy;
    }
    if (refused) {
      kind = failure_kind_from_errno(refused.value());
      return "cannot create the album folder: " + refused.message();
    }
    return "no usable folder name";
  }

  // After open_folder: true while a folder that found no free descriptor for its lock
  // or archive is to be tried again (as long as a photo waits for one, at most
  // kFolderDescriptorWait); false once the album is to go on with what it found.
  bool wait_for_descriptors(bool short_of_descriptors) {
    if (short_of_descriptors) {
      // The lock or the archive found no free descriptor: tried again while running
      // photos give theirs back, for as long as a photo waits for one.
      const auto now = std::chrono::steady_clock::now();
      if (!descriptor_deadline_) descriptor_deadline_ = now + kFolderDescriptorWait;
      if (now < *descriptor_deadline_) return true;
    }
    descriptor_deadline_.reset();
    return false;
  }

  // One album that wrote into `folder` finished. When it was the last there, the
  // folder's give-back for the landing thread, which flushes the archive and then
  // closes the lock (every photo of the folder has landed: each counts as its album's
  // until it did); nullopt while other albums still write there.
  std::optional<GiveBack> leave(Folder& folder, std::size_t tag) {
    if (--folder.users > 0) return std::nullopt;
    folder.giving_back = true;
    GiveBack give_back;
    give_back.tag = tag;
    give_back.archive = folder.archive ? &*folder.archive : nullptr;
    give_back.lock = std::move(folder.lock);
    return give_back;
  }

  // The landing thread gave `folder` back: its archive is dropped, and its place among
  // the folders held is free for another.
  void given_back(Folder& folder) {
    folder.giving_back = false;
    folder.archive.reset();
    --held_;
  }

  // Flushes every archive of the run; a problem is said once, to the first album of
  // its folder.
  void flush_archives(AccountObserver& observer) {
    for (auto& [id, folder] : folders_) {
      if (!folder->archive) continue;
      const std::string why = folder->archive->flush();
      if (!why.empty() && folder->warned.insert(why).second && !folder->albums.empty()) {
        observer.album_warning(folder->albums.front(), why);
      }
    }
  }

 private:
  const AccountSettings& settings_;
  FileSystem& fs_;
  // Every folder of the run by device and inode, locked while albums write there.
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Folder>> folders_;
  // Until when the folder at the cursor waits for a free descriptor; none while it
  // does not.
  std::optional<std::chrono::steady_clock::time_point> descriptor_deadline_;
  const int max_held_ = folders_held_at_most();
  int held_ = 0;  // folders whose lock this run holds
};

// Gives each photo of an album its state and file name: present, waiting for an
// earlier photo of the folder with its key, failed, or to fetch under a deterministic
// name (see "Deterministic file names" in account_download.h).
class PhotoNamer {
 public:
  // `cursor` is the index of the album being prepared.
  PhotoNamer(const AccountSettings& settings, FileSystem& fs, const Pace& pace,
             const std::size_t& cursor)
      : settings_(settings), fs_(fs), pace_(pace), cursor_(cursor) {}

  // Every photo's state and name: first the keys the run already handles in this folder
  // and the files the archive names, then the deterministic names of the rest, in list
  // order.
  bool name_photos(Album& album) {
    Folder& folder = *album.folder;
    for (std::size_t i = 0; i < album.photos.size(); ++i) {
      if (!still_going(i)) return false;
      Photo& photo = album.photos[i];
      if (photo.entry.url.empty()) {
        fail_photo(photo, "no URL in the photo list", FailureKind::no_url);
        continue;
      }
      const auto known = folder.keys.find(photo.key);
      if (known != folder.keys.end()) {
        follow(album, i, known->second);
        continue;
      }
      const auto file = folder.archive->file_for(photo.key);
      if (file && name_fits_file_system(*file) && !folder.claimed.count(*file) &&
          is_plain_file(folder.path / *file) && owner_of(folder.path / *file, photo.key)) {
        const fs::path path = folder.path / *file;
        const std::int64_t length = folder.archive->length_for(photo.key);
        const auto saved = saved_identity(path);
        if (whole(path, length) && whole(path, saved ? saved->length : -1)) {
          set_present(folder, photo, *file);
        } else {
          // The run's own file, cut short or grown (a crash, a disk error): fetched
          // again and put in its place.
          replace(folder, photo, *file);
          folder.keys[photo.key].file = *file;
        }
      }
    }
    for (std::size_t i = 0; i < album.photos.size(); ++i) {
      if (!still_going(i)) return false;
      Photo& photo = album.photos[i];
      if (photo.state != PhotoState::fetch || photo.replace) continue;
      photo.base = photo_base_that_fits(photo.entry, settings_.name_by, photo.key);
      const auto name = next_name(folder, photo, true);
      if (!name) {
        fail_photo(photo, "no free file name", FailureKind::other);
        continue;
      }
      if (photo.state == PhotoState::fetch) folder.keys[photo.key].file = *name;
    }
    return true;
  }

  // The photo's next name not given out in this run, claimed for it; with
  // `accept_present` a plain file standing there that the archive gives to no other
  // photo makes the photo present under it. Anything else at a name (a folder, a link,
  // another photo's file) passes it over. nullopt after kMaxNameDraws names.
  std::optional<std::string> next_name(Folder& folder, Photo& photo, bool accept_present) {
    while (photo.next_name <= kMaxNameDraws) {
      const std::string name = candidate_name(photo, photo.next_name++);
      if (folder.claimed.count(name)) continue;
      const fs::path path = folder.path / name;
      if (!path_taken(path)) {
        folder.claimed.insert(name);
        photo.file_name = name;
        return name;
      }
      if (!accept_present || !is_plain_file(path)) continue;
      const auto owner = folder.archive->key_for(name);
      if (owner && *owner != photo.key) continue;
      const auto saved = saved_identity(path);
      if (!saved || saved->identity != photo_identity(photo.key)) continue;
      if (!whole(path, saved->length)) {
        // The run's own file by its key attribute, cut short or grown: fetched again
        // and put in its place, though the archive does not know it.
        replace(folder, photo, name);
        return name;
      }
      set_present(folder, photo, name);
      // The archive lacks its line (lost in a crash, or the archive removed): written
      // again, so that the archive names every photo of ours.
      if (!owner) folder.archive->record(photo.key, name, size_on_disk(path));
      return name;
    }
    return std::nullopt;
  }

 private:
  bool still_going(std::size_t index) const { return pace_.still_going(index); }

  // A later photo with a key already handled in the folder: present or failed like the
  // earlier one, or waiting for it.
  void follow(Album& album, std::size_t index, KeyState& known) const {
    Photo& photo = album.photos[index];
    switch (known.stage) {
      case KeyState::Stage::landed:
        photo.state = PhotoState::present;
        photo.file_name = known.file;
        return;
      case KeyState::Stage::failed:
        fail_photo(photo, known.reason, known.kind, known.http_status);
        return;
      case KeyState::Stage::fetching:
        photo.state = PhotoState::waiting;
        ++album.pending;
        // The album being prepared is the one at the cursor.
        known.waiters.push_back((cursor_ << 32) | index);
        return;
    }
  }

  static void set_present(Folder& folder, Photo& photo, const std::string& file) {
    photo.state = PhotoState::present;
    photo.file_name = file;
    folder.claimed.insert(file);
    KeyState& key = folder.keys[photo.key];
    key.stage = KeyState::Stage::landed;
    key.file = file;
  }

  // Name i of `photo`'s sequence: the base, then the base with a number made from the
  // key and i (never drawn at random, so every run of the same list gives the same).
  static std::string candidate_name(const Photo& photo, int i) {
    if (i == 0) return photo_file_name(photo.base);
    constexpr std::uint32_t kNumbers = kDrawnNumberMax - kDrawnNumberMin + 1;
    const std::uint32_t hash = fnv1a(std::to_string(i), fnv1a("#", fnv1a(photo.key)));
    return numbered_photo_file_name(photo.base,
                                    kDrawnNumberMin + static_cast<int>(hash % kNumbers));
  }

  // Whether the file at `path` may be `key`'s photo by the key attribute it was saved
  // with: true when it carries `key` or when it carries none (the archive's word then
  // stands alone), false when it carries another photo's key.
  bool owner_of(const fs::path& path, const std::string& key) const {
    const auto saved = saved_identity(path);
    return !saved || saved->identity == photo_identity(key);
  }

  // What the key attribute of the file at `path` says it was saved for; nullopt when
  // it carries none (the user's file, one saved where the file system keeps no
  // attributes: never guessed to be a photo).
  std::optional<SavedIdentity> saved_identity(const fs::path& path) const {
    std::string value;
    if (fs_.get_key(path, value) != 0) return std::nullopt;
    return read_key_attribute(value);
  }

  // true when the file at `path` has `length` bytes, or no length is known (-1).
  static bool whole(const fs::path& path, std::int64_t length) {
    return length < 0 || size_on_disk(path) == length;
  }

  // The photo is fetched again into `file`, the run's own damaged copy it replaces.
  static void replace(Folder& folder, Photo& photo, const std::string& file) {
    folder.claimed.insert(file);
    photo.file_name = file;
    photo.replace = true;
  }

  const AccountSettings& settings_;
  FileSystem& fs_;
  const Pace& pace_;
  const std::size_t& cursor_;
};

// Each photo's end to the observer and into the run's counts; an album's warnings,
// each said once per folder.
class PhotoTally {
 public:
  PhotoTally(AccountObserver& observer, AccountOutcome& outcome)
      : observer_(observer), outcome_(outcome) {}

  // A photo of `album` failed: its kind (other for none), the status of an HTTP one.
  // Nothing for a photo of an album a stop left unannounced: it is never reported.
  void report_failed(const Album& album, const Photo& photo, const std::string& reason,
                     FailureKind kind, long http_status = 0, bool host_failed = false) {
    if (album.handle < 0) return;
    PhotoEnd end;
    end.name = photo.entry.name;
    end.id = photo.entry.id;
    end.reason = reason;
    end.kind = kind == FailureKind::none ? FailureKind::other : kind;
    end.http_status = end.kind == FailureKind::http_status ? http_status : 0;
    end.host_failed = host_failed;
    count(end);
    observer_.photo(album.handle, end);
  }

  // A photo of `album` saved or present under its file name, with `bytes`; nothing for a
  // photo of an album a stop left unannounced.
  void report(const Album& album, const Photo& photo, PhotoStatus status, std::int64_t bytes,
              const std::string& reason) {
    if (album.handle < 0) return;
    PhotoEnd end;
    end.status = status;
    end.name = photo.entry.name;
    end.id = photo.entry.id;
    end.file = album.folder->text + "/" + photo.file_name;
    end.bytes = bytes;
    end.reason = reason;
    count(end);
    observer_.photo(album.handle, end);
  }

  // A problem of the album's folder, said once per folder; nothing for "".
  void warn(Album& album, const std::string& text) {
    if (text.empty() || !album.folder->warned.insert(text).second) return;
    observer_.album_warning(album.handle, text);
  }

 private:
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

  AccountObserver& observer_;
  AccountOutcome& outcome_;
};

// The engine's source: albums in order, each prepared (folder, archive, names) when
// its list has arrived; finished photos moved into place and reported.
class AccountSource final : public TransferSource {
 public:
  // `landed` is called on the landing thread whenever photos have landed.
  AccountSource(const AccountSettings& settings, std::vector<Album>& albums, PhotoLists& lists,
                AccountObserver& observer, AccountOutcome& outcome,
                const std::function<bool()>& keep_going, std::function<void()> landed)
      : fs_(file_system_or_posix(settings.transfer.file_system)),
        albums_(albums),
        lists_(lists),
        observer_(observer),
        outcome_(outcome),
        pace_(keep_going),
        folders_(settings, fs_),
        namer_(settings, fs_, pace_, cursor_),
        tally_(observer, outcome),
        landing_(fs_, std::move(landed), keep_going) {}

  std::optional<TransferRequest> next() override {
    take_landed();
    while (!interrupted_ && !no_room_ && cursor_ < albums_.size()) {
      Album& album = albums_[cursor_];
      if (!album.prepared) {
        if (!album.listed) {
          if (!lists_.ready(album.list)) return std::nullopt;
          take_list(album, lists_);
        }
        // Out of descriptors for its folder: asked again on the engine's next round.
        if (!prepare(album)) return std::nullopt;
        // A stop while it was named or reported: none of its photos starts (it may not
        // even be announced, and its photos not named).
        if (interrupted_) return std::nullopt;
      }
      if (auto request = next_photo(album)) return request;
      maybe_finish(album);
      ++cursor_;
    }
    return std::nullopt;
  }

  bool exhausted() const override { return no_room_ || cursor_ >= albums_.size(); }

  void finished(const TransferRequest& request, const TransferResult& result) override {
    Album& album = albums_[request.tag >> 32];
    Photo& photo = album.photos[request.tag & 0xFFFFFFFFu];
    if (result.outcome == TransferOutcome::complete) {
      // Still pending until it has landed.
      return land(album, photo, request.tag, request.part_path, result.bytes, result.validators);
    }
    --album.pending;
    remove_if_empty(request.part_path, fs_);
    if (result.outcome == TransferOutcome::aborted) {
      interrupted_ = true;
    } else {
      if (result.kind == FailureKind::disk_full) {
        disk_full(album, request.part_path, result.resumable);
      }
      const long status = result.kind == FailureKind::http_status ? result.http_status : 0;
      tally_.report_failed(album, photo, result.reason, result.kind, status, result.host_failed);
      settle(album, photo, false, result.reason, result.kind, status);
    }
    keep_count(request.part_path);
    maybe_finish(album);
  }

  // A .part file of the run left on the disk for a later run, when one stays at `part`.
  void keep_count(const fs::path& part) {
    struct stat info {};
    if (::lstat(part.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    ++kept_parts_;
    kept_part_bytes_ += static_cast<std::int64_t>(info.st_size);
  }

  // The .part files the run's transfers left, and their bytes, into the full disk's
  // line of the outcome.
  void count_kept_parts() {
    if (!outcome_.disk_full) return;
    outcome_.disk_full->kept_parts = kept_parts_;
    outcome_.disk_full->kept_part_bytes = kept_part_bytes_;
  }

  // A photo of `album` failed for a full disk: its .part goes unless it is recorded for
  // a later run to continue (`resumable`), and the first such failure is kept with the
  // room left.
  void disk_full(const Album& album, const fs::path& part, bool resumable) {
    if (!resumable) {
      drop_part_validators(part, fs_);
      fs_.unlink(part);
    }
    if (outcome_.disk_full) return;
    DiskFull full;
    full.folder = album.folder->path.string();
    full.free_bytes = room_left(full.folder);
    outcome_.disk_full = std::move(full);
  }

  // Bytes left for this user in `folder`; -1 when unknown.
  static std::int64_t room_left(const std::string& folder) {
    struct statvfs room {};
    if (::statvfs(folder.c_str(), &room) != 0) return -1;
    return static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize);
  }

  // Before the run's first photo starts: false, with the full disk in the outcome, when
  // `album`'s folder has no room for one more photo (a disk a run filled stays full:
  // every photo would fail at its first write).
  bool room_for_a_photo(const Album& album) {
    const std::int64_t left = room_left(album.folder->path.string());
    if (left < 0 || left >= kLeastRoomForAPhoto) return true;
    DiskFull full;
    full.folder = album.folder->path.string();
    full.free_bytes = left;
    full.before_start = true;
    outcome_.disk_full = std::move(full);
    no_room_ = true;
    return false;
  }

  void received(std::size_t tag, std::int64_t bytes) override {
    observer_.received(albums_[tag >> 32].handle, bytes);
  }

  void tick() override {
    take_landed();
    observer_.tick();
  }

  bool interrupted() const { return interrupted_; }

  // Waits for every photo and folder handed to the landing thread and reports it; then
  // flushes every archive the run still holds, so that its lines are on the disk when
  // the run ends. A run that is stopping, or that `keep_going` stops meanwhile (the
  // landing thread then starts no batch: a slow disk may take long for a backlog),
  // waits only for the batch in hand and the folders being given back: the photos not
  // yet in a batch stay .part files and end unreported, as an interrupted transfer
  // does; each is flushed with its identity and its validators record it whole, so that
  // a later run asks for its last byte alone rather than the whole photo
  // (keep_taken_back).
  void finish_landing(bool stopping, const std::function<bool()>& keep_going) {
    for (;;) {
      if (stopping || !keep_going()) {
        stopping = true;
        const std::vector<Landing> left = landing_.take_back();
        keep_taken_back(fs_, left);
        for (const Landing& l : left) {
          --albums_[l.tag >> 32].pending;
          interrupted_ = true;
        }
      }
      // Returns once all is landed, or once the batch in hand after a stop has.
      landing_.wait_idle();
      if (take_landed()) continue;
      // Idle with nothing new: done, unless a stop came meanwhile (what waits is then
      // taken back on the next round).
      if (stopping || keep_going()) break;
    }
    folders_.flush_archives(observer_);
  }

  // Albums whose last photo ended without the engine asking for more are closed here,
  // and their folders given back.
  void finish_remaining() {
    for (Album& album : albums_) {
      if (album.prepared && album.next >= album.photos.size()) maybe_finish(album);
    }
    drain_landing();
  }

 private:
  // The album's next photo still to fetch; nullopt when it has none left.
  std::optional<TransferRequest> next_photo(Album& album) {
    while (!album.failed && album.next < album.photos.size()) {
      const std::size_t index = album.next++;
      const Photo& photo = album.photos[index];
      if (photo.state != PhotoState::fetch) continue;
      if (!room_checked_) {
        room_checked_ = true;
        if (!room_for_a_photo(album)) {
          --album.next;
          return std::nullopt;
        }
      }
      ++album.pending;
      TransferRequest request;
      request.tag = (cursor_ << 32) | index;
      request.url = photo.entry.url;
      request.part_path = album.folder->path / part_name(photo);
      return request;
    }
    return std::nullopt;
  }

  // The album's folder, names and first reports; false, with the album still
  // unprepared, while its folder waits for a free descriptor.
  bool prepare(Album& album) {
    if (album.list_status != PhotoListStatus::ok) {
      album.prepared = true;
      outcome_.unlisted = true;
      fail_album(album, list_failure(album.list_status, album.list_cause), album.list_kind,
                 album.list_http_status);
      return true;
    }
    FailureKind kind = FailureKind::none;
    bool short_of_descriptors = false;
    bool no_room = false;
    const std::string why = folders_.open_folder(album, kind, short_of_descriptors, no_room);
    // As many folders held as the run may: asked again once an earlier album finished.
    if (no_room) return false;
    // Out of descriptors for its lock or archive: tried again on a later round.
    if (folders_.wait_for_descriptors(short_of_descriptors)) return false;
    album.prepared = true;
    if (!why.empty()) {
      (kind == FailureKind::folder_busy ? outcome_.folder_busy : outcome_.folder_failed) = true;
      fail_album(album, why, kind);
      return true;
    }
    // Its folder stays locked until this album, and every other one writing there, ends.
    ++album.folder->users;
    album.writing = true;
    // An album of a million photos takes a while to name and report: the keep-going
    // test is asked now and then, and a no ends the album where it stands.
    if (!take_entries(album, pace_) || !namer_.name_photos(album) || !announce(album)) {
      interrupted_ = true;
    }
    return true;
  }

  void fail_album(Album& album, const std::string& reason, FailureKind kind, long http_status = 0) {
    album.failed = true;
    album.entries.clear();
    observer_.album_failed(album.row.album_id, album.row.name, reason,
                           kind == FailureKind::none ? FailureKind::other : kind,
                           kind == FailureKind::http_status ? http_status : 0);
  }

  // The album to the observer, its folder's archive problems, then the photos that
  // ended before any transfer.
  bool announce(Album& album) {
    Folder& folder = *album.folder;
    album.handle = observer_.album_started(album.row.album_id, album.row.name, folder.text,
                                           static_cast<int>(album.photos.size()));
    folder.albums.push_back(album.handle);
    tally_.warn(album, folder.archive->problem());
    for (std::size_t i = 0; i < album.photos.size(); ++i) {
      if (!pace_.still_going(i)) return false;
      const Photo& photo = album.photos[i];
      if (photo.state == PhotoState::present) {
        tally_.report(album, photo, PhotoStatus::present,
                      size_on_disk(folder.path / photo.file_name), "");
      } else if (photo.state == PhotoState::failed) {
        tally_.report_failed(album, photo, photo.reason, photo.kind, photo.http_status);
      }
    }
    return true;
  }

  // Hands a whole .part file to the landing thread, which flushes it, moves it into
  // place and writes its archive line in that order (photo_landing.h).
  void land(Album& album, Photo& photo, std::size_t tag, const fs::path& part, std::int64_t bytes,
            std::optional<PartValidators> validators) {
    Folder& folder = *album.folder;
    ++photo.land_tries;
    Landing landing;
    landing.tag = tag;
    landing.part = part;
    landing.folder = folder.path;
    landing.file_name = photo.file_name;
    landing.key = photo.key;
    landing.bytes = bytes;
    landing.replace = photo.replace;
    landing.archive = &*folder.archive;
    landing.validators = std::move(validators);
    landing_.add(std::move(landing));
  }

  // Waits until the landing thread holds nothing, taking what it ended meanwhile.
  void drain_landing() {
    do {
      landing_.wait_idle();
    } while (take_landed());
  }

  // The photos the landing thread has ended since the last call: in place (into the
  // archive's memory, then to the observer), or, when their name was taken meanwhile,
  // handed back with the next name of their sequence, at most kMaxNameTakenTries times;
  // then the folders it gave back. false when nothing had ended.
  bool take_landed() {
    std::vector<LandingEnd> ends = landing_.take();
    for (LandingEnd& end : ends) {
      const Landing& l = end.landing;
      Album& album = albums_[l.tag >> 32];
      Photo& photo = album.photos[l.tag & 0xFFFFFFFFu];
      if (end.placed == PlaceResult::placed) {
        album.folder->archive->remember(photo.key, photo.file_name, l.bytes);
        tally_.warn(album, end.archive_note);
        tally_.report(album, photo, PhotoStatus::saved, l.bytes,
                      end.archive_note.empty() ? "" : "saved; " + end.archive_note);
        settle(album, photo, true, "", FailureKind::none);
      } else if (end.placed == PlaceResult::name_taken && photo.land_tries < kMaxNameTakenTries &&
                 namer_.next_name(*album.folder, photo, false)) {
        land(album, photo, l.tag, l.part, l.bytes, l.validators);
        continue;
      } else {
        const std::string reason = end.placed == PlaceResult::name_taken || end.reason.empty()
                                       ? "cannot move the finished file into place"
                                       : end.reason;
        const FailureKind kind =
            end.error != 0 ? failure_kind_from_errno(end.error) : FailureKind::other;
        tally_.report_failed(album, photo, reason, kind);
        settle(album, photo, false, reason, kind);
      }
      --album.pending;
      maybe_finish(album);
    }
    const std::vector<GivenBack> given = landing_.take_given_back();
    for (const GivenBack& end : given) {
      Album& album = albums_[end.tag];
      folders_.given_back(*album.folder);
      tally_.warn(album, end.archive_note);
    }
    return !ends.empty() || !given.empty();
  }

  // The end of a fetched photo's key in its folder, and of every photo waiting for it.
  void settle(Album& album, const Photo& photo, bool landed, const std::string& reason,
              FailureKind kind, long http_status = 0) {
    KeyState& key = album.folder->keys[photo.key];
    key.stage = landed ? KeyState::Stage::landed : KeyState::Stage::failed;
    key.file = photo.file_name;
    key.reason = reason;
    key.kind = kind;
    key.http_status = http_status;
    const std::vector<std::size_t> waiters = std::move(key.waiters);
    for (const std::size_t tag : waiters) {
      Album& other = albums_[tag >> 32];
      Photo& waiting = other.photos[tag & 0xFFFFFFFFu];
      --other.pending;
      if (landed) {
        waiting.state = PhotoState::present;
        waiting.file_name = key.file;
        tally_.report(other, waiting, PhotoStatus::present,
                      size_on_disk(other.folder->path / waiting.file_name), "");
      } else {
        fail_photo(waiting, reason, kind, http_status);
        tally_.report_failed(other, waiting, reason, kind, http_status);
      }
      maybe_finish(other);
    }
  }

  void maybe_finish(Album& album) {
    if (album.finished || !album.prepared || album.failed) return;
    if (album.pending > 0 || album.next < album.photos.size()) return;
    album.finished = true;
    if (album.writing) {
      // Its folder's archive is flushed and its lock closed on the landing thread,
      // after the folder's last landings, so the transfers never wait for the disk.
      auto give_back =
          folders_.leave(*album.folder, static_cast<std::size_t>(&album - albums_.data()));
      if (give_back) landing_.give_back(std::move(*give_back));
    }
    // Its photo records go with it: a run of millions of photos (failed ones too) holds
    // those of the albums under way, not of every album it went through.
    album.photos = std::vector<Photo>();
    if (!interrupted_) observer_.album_finished(album.handle);
  }

  FileSystem& fs_;
  std::vector<Album>& albums_;
  PhotoLists& lists_;
  AccountObserver& observer_;
  AccountOutcome& outcome_;
  Pace pace_;
  AlbumFolders folders_;
  PhotoNamer namer_;
  PhotoTally tally_;
  std::size_t cursor_ = 0;
  bool interrupted_ = false;
  bool room_checked_ = false;  // the room for a photo was looked at before the first one
  bool no_room_ = false;       // none was: no photo starts
  int kept_parts_ = 0;         // .part files the transfers left on the disk
  std::int64_t kept_part_bytes_ = 0;
  // Last, so that its thread ends (landing what it holds) before the folders go.
  LandingWorker landing_;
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
        engine_(with_connections(settings.transfer, catalogue.connections.get())),
        list_threads_(std::min(kMaxListThreads, read_ahead(settings))) {}

  AccountOutcome run() {
    // Names are converted on this thread and the list threads while transfers hold
    // descriptors: the converters are opened now, while descriptors are free.
    open_converters();
    // Too few descriptors for even one photo: said at once, before anything is asked
    // for or written (else every open would fail or wait in turn).
    if (const int free = descriptors_free(); free >= 0 && free < kDescriptorsForOnePhoto) {
      outcome_.too_few_descriptors = free;
      outcome_.engine_failed = true;
      return outcome_;
    }
    // The lists give up and retry as the photos do, and stop reading a long reply when
    // the run is stopped.
    if (catalogue_.follow_settings) {
      catalogue_.follow_settings(settings_.transfer, keep_going_);
      followed_.emplace(catalogue_, settings_.transfer);
    }
    // Albums named by ID have their photo lists asked for at once, while the album list
    // is still on its way; nothing is written before both are checked.
    if (catalogue_.open_ahead) {
      // Named albums: the album list takes the route lookup's connection, and each
      // photo list asked for beside it needs one more.
      const int lists =
          settings_.all ? 0 : std::min(list_threads_, static_cast<int>(settings_.album_ids.size()));
      catalogue_.open_ahead(lists, std::min(read_ahead(settings_), kMaxPhotoConnectionsAhead));
    }
    if (!settings_.all) start_lists(settings_.album_ids);
    const auto rows = catalogue_.albums();
    if (!keep_going_()) {
      outcome_.interrupted = true;
      return outcome_;
    }
    if (!rows) {
      outcome_.album_list_failed = true;
      if (catalogue_.album_list_cause) outcome_.album_list_cause = catalogue_.album_list_cause();
      outcome_.album_list_kind =
          catalogue_.album_list_kind ? catalogue_.album_list_kind() : FailureKind::list_failed;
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
    lists_.emplace(catalogue_, std::move(ids), list_threads_, read_ahead(settings_), keep_going_,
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
        observer_.album_skipped(row.album_id, row.name, privacy_word(row.privacy));
        ++outcome_.skipped_albums;
        if (!settings_.all) {
          outcome_.protected_named = true;
          lists_->discard(list);
        }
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
    AccountSource source(settings_, albums_, *lists_, observer_, outcome_, keep_going_,
                         [this] { engine_.wake(); });
    outcome_.engine_failed = !engine_.run(source, keep_going_);
    source.finish_landing(source.interrupted(), keep_going_);
    outcome_.connections = engine_.most_at_once();
    lists_->stop();
    outcome_.interrupted = source.interrupted() || !keep_going_();
    if (!outcome_.interrupted) source.finish_remaining();
    source.count_kept_parts();
    outcome_.failed_albums = static_cast<int>(
        std::count_if(albums_.begin(), albums_.end(), [](const Album& a) { return a.failed; }));
    count_not_tried();
  }

  // The photos named by the lists that came (taken or read ahead) that ended neither
  // saved, present nor failed: those a full disk or a stop kept from starting, and
  // those a stop cut short. An album that failed as a whole (its folder) is counted
  // as such, not by its photos.
  void count_not_tried() {
    std::int64_t named = 0;
    for (Album& album : albums_) {
      if (album.failed) continue;
      if (!album.listed && lists_->ready(album.list)) {
        const PhotoList list = lists_->take(album.list);
        if (list.status == PhotoListStatus::ok) album.named = static_cast<int>(list.photos.size());
      }
      named += album.named;
    }
    const PhotoCounts& photos = outcome_.photos;
    const std::int64_t ended = std::int64_t{photos.saved} + photos.present + photos.failed;
    outcome_.photos.not_tried = static_cast<int>(std::max<std::int64_t>(0, named - ended));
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
  // Takes the run's keep-going test back from the catalogue, which may outlive the run,
  // once the list threads (below) are joined.
  struct Followed {
    Followed(const AccountCatalogue& catalogue, const TransferSettings& settings)
        : catalogue(catalogue), settings(settings) {}
    ~Followed() { catalogue.follow_settings(settings, {}); }
    Followed(const Followed&) = delete;
    Followed& operator=(const Followed&) = delete;
    const AccountCatalogue& catalogue;
    const TransferSettings& settings;
  };
  std::optional<Followed> followed_;
  // Last, so that its threads are joined before anything they use goes away.
  std::optional<PhotoLists> lists_;
};

}  // namespace

AccountCatalogue account_catalogue(const ServiceHosts& hosts, const std::string& qq,
                                   const TlsTrust& trust) {
  const auto route = std::make_shared<RouteOnce>(hosts, qq);
  route->connections()->set_trust(trust);
  AccountCatalogue catalogue;
  auto cause = std::make_shared<std::string>();
  auto kind = std::make_shared<FailureKind>(FailureKind::list_failed);
  catalogue.albums = [route, cause, kind]() -> std::optional<std::vector<AlbumRow>> {
    const AccountRoute& servers = route->get();
    if (!servers.album_server) {
      *cause = servers.album_server_cause;
      return std::nullopt;
    }
    // Stricter than the window: an error status, an empty body or a reply that is not
    // XML is no list of albums.
    const AlbumList list = fetch_album_list_from(*servers.album_server, route->qq(),
                                                 route->options(), route->keep_going());
    if (list.status != AlbumListStatus::ok) {
      *cause = list.cause;
      if (list.status == AlbumListStatus::too_long) *kind = FailureKind::list_too_long;
      return std::nullopt;
    }
    return list.rows.all(route->keep_going());
  };
  catalogue.photos = [route](const std::string& album_id) {
    const AccountRoute& servers = route->get();
    if (!servers.photo_server) {
      PhotoList none;
      none.status = PhotoListStatus::no_server;
      none.cause = servers.photo_server_cause;
      return none;
    }
    PhotoList list =
        fetch_photo_list_from(*servers.photo_server, route->qq(), album_id, kMaxAccountListPhotos,
                              route->options(), route->keep_going());
    // An error page that happens to parse is no photo list.
    if (list.status == PhotoListStatus::ok && list.http_status != 0 &&
        (list.http_status < 200 || list.http_status > 299)) {
      list.status = PhotoListStatus::unparsable;
      list.cause = "HTTP " + std::to_string(list.http_status);
      list.photos.clear();
    }
    return list;
  };
  catalogue.album_list_cause = [cause] { return *cause; };
  catalogue.album_list_kind = [kind] { return *kind; };
  catalogue.open_ahead = [route](int lists, int photos) { route->open_ahead(lists, photos); };
  catalogue.connections = route->connections();
  catalogue.follow_settings = [route](const TransferSettings& settings,
                                      std::function<bool()> keep_going) {
    route->follow(settings, std::move(keep_going));
  };
  return catalogue;
}

AccountOutcome run_account_download(const AccountSettings& settings,
                                    const AccountCatalogue& catalogue, AccountObserver& observer,
                                    const std::function<bool()>& keep_going) {
  return AccountRun(settings, catalogue, observer, keep_going).run();
}

}  // namespace qqalbum
