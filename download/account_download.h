#pragma once
// The account download: the chosen albums of one QQ account, their photo lists fetched
// on a few helper threads while the album list loads, each album's folder, archive and
// file names, and the photos through the TransferEngine, moved into place as they end.
// It knows no front end: it reports to an AccountObserver, asks a keep-going test and
// returns what happened as an AccountOutcome. Everything but the photo lists runs on the
// caller's thread.
//
// One writer per photo. A run holds an exclusive lock (flock on kLockFileName inside it)
// on every album folder it writes into, from the album's start until every album of the
// run writing there has finished and the folder's archive is flushed (on the landing
// thread, a little after the last album's finish); a later album of the run that
// reaches the folder again locks it again once that is done. An album whose folder
// another download holds fails at once with the reason "another download is writing
// this folder", and nothing of it is written. A run holds at most an eighth of its
// descriptor limit of folders locked at once (4 to 256); a further album waits for an
// earlier folder to be given back. Within
// one run, albums that land in one folder (one album listed twice, names that trim to
// the same folder) share that folder: its lock, its archive and the file names given
// out. A photo whose archive key is already taken in the folder by an earlier photo of
// the run is fetched once: the later one ends as present under the earlier one's file
// once that one has landed (as failed, with its reason, when it failed).
//
// Deterministic file names. A photo's file is its base name + ".jpg"; when an earlier
// photo of the folder (in list order, earlier albums first) holds that name, it is the
// base + a number of 100 to 10000 made from the photo's archive key + ".jpg", the next
// number of that sequence while it is also held. So a later run of the same list
// finds every photo under the same name. Each saved photo carries its archive key in
// the kPhotoKeyAttribute extended attribute (where the file system keeps one). A photo
// is present, and not fetched, when the archive names a plain file for its key with the
// length it recorded and no other photo's key attribute, or else when a plain file at
// its deterministic name carries its key: a run finds its photos whether the archive is
// there, damaged, huge or gone, and never takes one photo's file for another's. Where
// nothing tells (no attribute, no archive entry) the photo is fetched under another
// name rather than guessed. A file the archive records as the photo's with another
// length is damaged: it is fetched again and replaced; a file the archive does not
// know is never replaced. Only a photo that is not present is fetched, into a .part
// file; it is flushed, moved into place, its folder flushed, and only then recorded in
// the archive (photo_landing.h).
//
// Photo lists are read ahead for at most `jobs` albums beyond the one whose photos are
// being handed to the transfers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/album_list.h"
#include "catalogue/photo_list.h"
#include "catalogue/service_hosts.h"
#include "download/failure_kind.h"
#include "download/naming_rules.h"
#include "download/transfer_engine.h"
#include "download/transfer_limits.h"

namespace qqalbum {

// The service as an account download sees it; tests put fakes here.
struct AccountCatalogue {
  // The account's album rows; nullopt when the account cannot be listed.
  std::function<std::optional<std::vector<AlbumRow>>()> albums;
  // The photo list of one album. Called from several threads at once.
  std::function<PhotoList(const std::string& album_id)> photos;
  // Why albums() gave nothing, asked once it has ("" or absent: nothing to say).
  std::function<std::string()> album_list_cause;
  // The kind of that failure, asked once albums() gave nothing: list_too_long for a list
  // past kMaxAlbums, list_failed for any other; absent: list_failed.
  std::function<FailureKind()> album_list_kind;
  // Called once before the first list: `lists` more lists than the one that takes the
  // route lookup's connection will go out at once right after the lookup, and the first
  // `photos` transfers will need connections; absent in fakes.
  std::function<void(int lists, int photos)> open_ahead;
  // The connections of the catalogue's requests, where the photo transfers may find
  // connections opened ahead; null in fakes.
  std::shared_ptr<ConnectionCache> connections;
  // Called by the run before the first list with its transfer settings and keep-going
  // test: from then on the route lookup and the lists follow the photos' stall rule and
  // retries (stall_timeout_seconds, low_speed_bytes_per_second, retries, the back-off and
  // Retry-After), and a list reply being read is given up once the test says no (a
  // million entries take seconds). Called again with no test once the run's list threads
  // are joined. Absent in fakes.
  std::function<void(const TransferSettings&, std::function<bool()> keep_going)> follow_settings;
};

// The catalogue of account `qq` on `hosts`, with one route lookup for all of it: the
// first call (album list or photo list, on any thread) fetches the route reply, the
// others wait for it. A failed lookup lists no albums and gives every photo list the
// status no_server. Copies share the one lookup. Its requests share kept-alive
// connections: each goes over one that an earlier request left open to the same server
// when there is one. open_ahead opens connections for the lists to the route server
// while the route lookup is on its way, and for the photos to the photo-list server as
// soon as the lookup names it: when the service serves lists and photos from there, as
// the local service does, those requests skip their connect. One that no request takes
// is closed within kOpenedAheadLife. Its requests trust https servers as `trust` says,
// as the photo transfers do, and give up and retry as the photo transfers of default
// TransferSettings do until follow_settings names the run's: a list under the
// low-speed limit for the stall timeout (one not answered at all) has timed out, and a
// time-out, a connection refused or reset, a 5xx or a 429 is tried again after the
// back-off (no other status, no other reply). The window's own route lookup and lists
// keep their described time limits.
AccountCatalogue account_catalogue(const ServiceHosts& hosts, const std::string& qq,
                                   const TlsTrust& trust = {});

// What one account download is asked to do.
struct AccountSettings {
  std::string qq;                      // the account; also the account folder's name
  bool all = false;                    // every album of the account, in list order
  std::vector<std::string> album_ids;  // else these, in this order, no repeats
  std::string output_dir = ".";        // an existing folder; receives qq/album/photo.jpg
  NameBy name_by = NameBy::photo_name;
  // Photos at once (1 to kMaxJobs, or kAutoJobs), retries, rate, stall and back-off of
  // the transfers, handed to the TransferEngine as they are.
  TransferSettings transfer;
};

enum class PhotoStatus {
  saved,    // fetched and moved into place now
  present,  // its file was there already (see "Deterministic file names"); not fetched
  failed,   // not fetched, or fetched but not moved into place
};

// The end of one photo as an observer hears it.
struct PhotoEnd {
  PhotoStatus status = PhotoStatus::failed;
  std::string name;                      // the photo's name in its list ("" when it has none)
  std::string id;                        // the photo's ID in its list
  std::string file;                      // relative to the output folder; "" when failed
  std::int64_t bytes = 0;                // size of the file; 0 when failed
  std::string reason;                    // why it failed, or a note on a saved photo; "" when none
  FailureKind kind = FailureKind::none;  // what kind of failure; none unless failed
  long http_status = 0;                  // the status when kind is http_status; else 0
  // Failed without a request: an earlier photo on its host failed the host's
  // certificate, and `reason` says which host and why.
  bool host_failed = false;
};

// What an account download tells its front end. All calls come on the thread that
// runs run_account_download, in the order things happen.
class AccountObserver {
 public:
  virtual ~AccountObserver() = default;
  // A protected album left out, with its reason ("password-protected", "owner-only").
  virtual void album_skipped(const std::string& album_id, const std::string& name,
                             const std::string& reason) = 0;
  // An album that cannot be downloaded at all (its photo list, its folder); no photo of
  // it is reported. `kind`: list_too_long, list_failed, http_status (its photo list came
  // with an error status, in `reason` too), folder_busy, read_only, disk_full, bad_name
  // (no name for its folder), or another kind of a failed folder; never none.
  // `http_status`: the photo list's status with kind http_status, else 0.
  virtual void album_failed(const std::string& album_id, const std::string& name,
                            const std::string& reason, FailureKind kind, long http_status) = 0;
  // An album whose photos start: `folder` relative to the output folder, `total` photos
  // in its list. Returns the observer's handle for the album, passed back below.
  virtual int album_started(const std::string& album_id, const std::string& name,
                            const std::string& folder, int total) = 0;
  // One photo's end, exactly once per photo of a started album (none for a photo still
  // running when the run is interrupted).
  virtual void photo(int album, const PhotoEnd& end) = 0;
  // `bytes` more arrived for a running photo of `album`.
  virtual void received(int album, std::int64_t bytes) {}
  // Something wrong that does not stop the album (its archive is damaged or cannot be
  // written, photo IDs too long for it); the photos go on. At most once per problem.
  virtual void album_warning(int album, const std::string& text) {}
  // Every photo of `album` ended; never called once the run is interrupted.
  virtual void album_finished(int album) = 0;
  // About ten times a second while photos are fetched.
  virtual void tick() {}
};

// Photos of a run by how they ended; bytes of the saved ones only.
struct PhotoCounts {
  int saved = 0;
  int present = 0;
  int failed = 0;
  int not_tried = 0;  // named by the lists but never started: the disk filled, a stop
  std::int64_t bytes = 0;
};

// Where a run that a full disk ended was writing, and the room left there then.
struct DiskFull {
  std::string folder;            // the album folder whose file could not be written
  std::int64_t free_bytes = -1;  // bytes left there for this user; -1 when unknown
  // The disk had no room for one more photo (kLeastRoomForAPhoto) before the run's
  // first photo: no photo was started at all.
  bool before_start = false;
  int kept_parts = 0;                // .part files of the run's photos kept for a later run
  std::int64_t kept_part_bytes = 0;  // the bytes those hold
};

// Descriptors one photo needs free at the start of a run: its transfer's socket, .part
// and validators files, its folder's lock and archive, the landing's flush of its file
// and its folder, and a list's connection. A run with fewer says so and does nothing.
inline constexpr int kDescriptorsForOnePhoto = 8;

// Below this much room for this user in the first album folder a photo is fetched into,
// a run starts no photo: it would fail at its first write.
inline constexpr std::int64_t kLeastRoomForAPhoto = 16 * 1024;

// What an account download did. At most one of album_list_failed, unknown_album and an
// interruption before the album list arrived ends a run before anything is written.
struct AccountOutcome {
  bool album_list_failed = false;            // the account could not be listed
  std::string album_list_cause;              // why not, in words ("" when unknown)
  std::optional<std::string> unknown_album;  // the first named album ID not in the list
  bool interrupted = false;                  // the keep-going test said no
  bool engine_failed = false;                // the transfers could not be set up
  bool unlisted = false;                     // some album's photo list could not be fetched
  bool folder_failed = false;                // some album had no usable folder
  bool folder_busy = false;                  // some album's folder was held by another run
  bool protected_named = false;              // an album named by ID was skipped as protected
  int albums = 0;                            // public albums downloaded or tried
  int skipped_albums = 0;                    // protected albums left out
  int failed_albums = 0;                     // albums whose photo list or folder failed (busy)
  PhotoCounts photos;
  int connections = 0;  // the most transfers that ran at the same time
  // Set when the descriptor limit left fewer free than one photo needs
  // (kDescriptorsForOnePhoto): the free ones then; the run ended before anything (the
  // album list too), with engine_failed.
  std::optional<int> too_few_descriptors;
  // The kind of album_list_failed: list_too_long or list_failed; none when listed.
  FailureKind album_list_kind = FailureKind::none;
  // Set when a photo failed for a full disk (ENOSPC or EDQUOT): the run started no
  // photo after it, let the running ones end, and removed the .part that could not be
  // written unless its validators let a later run continue it. Also set, with
  // before_start, when the disk had no room for one photo as the first would start.
  // The photos not started then count in photos.not_tried.
  std::optional<DiskFull> disk_full;
};

// Runs one account download. Never writes outside settings.output_dir, never replaces a
// file, never saves an error page; nothing is written before the album list has come and
// every named album ID is found in it. `keep_going` (when given) is asked on this thread
// and on the list threads, so it must be safe to call from any thread; once it says no,
// no photo or list starts, running transfers end with their .part files kept, lists cut
// short are never reported, and the outcome says interrupted.
AccountOutcome run_account_download(const AccountSettings& settings,
                                    const AccountCatalogue& catalogue, AccountObserver& observer,
                                    const std::function<bool()>& keep_going = {});

}  // namespace qqalbum
