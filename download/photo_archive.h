#pragma once
// The archive of an album folder: which photos a run already saved there and under
// which file name, so that a later run skips them. One line per photo, appended as
// each photo lands: key, a tab, the file name (both escaped), a line feed. The archive
// is a help, not the truth: a run that finds it gone, damaged or huge still knows its
// photos by their deterministic file names (account_download.h), so it says what was
// wrong and goes on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "download/file_system.h"

namespace qqalbum {

struct PhotoEntry;

// The archive's file name inside each album folder (hidden, so that the folder holds
// the same photo files as one the window fills). No album folder may take this name.
inline constexpr const char* kArchiveFileName = ".qqalbum-archive";

// The lock file of an album folder: a run holds an exclusive flock on it for as long as
// it writes into the folder. No album folder may take this name either.
inline constexpr const char* kLockFileName = ".qqalbum-lock";

// The longest key the archive holds; a longer one is never written (a photo ID of
// megabytes would otherwise grow the file past its cap).
inline constexpr std::size_t kMaxArchiveKeyBytes = 1024;

// An archive file bigger than this is not read (no real album folder comes near it);
// it is replaced by an empty one.
inline constexpr std::uintmax_t kMaxArchiveBytes = std::uintmax_t{8} << 20;

// The most entries read from one archive; the rest of the file is dropped as damage.
inline constexpr std::size_t kMaxArchiveEntries = 100000;

// The archive key of a photo list entry: its ID, else "url:" and its URL; the n-th
// entry (n >= 2) of the list with that same key gets "#n" appended, so that photos
// that share an ID stay apart. `occurrence` is 1 for the first.
std::string archive_key(const PhotoEntry& entry, int occurrence);

// What a saved photo's kPhotoKeyAttribute holds for `key`: the key itself when the
// archive can hold it (at most kMaxArchiveKeyBytes), else "#" and 32 hex digits of a
// digest of it, so that a photo with an ID of megabytes is still known by its file.
// (A digest that two IDs share could only make one photo of a service count as
// another photo of the same service, whose bytes it sends anyway.)
std::string photo_identity(const std::string& key);

// What a saved photo's kPhotoKeyAttribute holds: its identity (photo_identity of its
// key), a NUL byte and its length in decimal digits, so that a file of ours cut short
// or grown is known by the file alone.
std::string photo_key_attribute(const std::string& key, std::int64_t length);

// A kPhotoKeyAttribute value read back.
struct SavedIdentity {
  std::string identity;      // photo_identity of the key it was saved for
  std::int64_t length = -1;  // the length it was saved with; -1 when not recorded
};

// `value` as photo_key_attribute wrote it; a value without a length (of an older
// version) is all identity, with length -1.
SavedIdentity read_key_attribute(const std::string& value);

class PhotoArchive {
 public:
  // The archive of `folder`; empty when it has none yet. A damaged archive (lines that
  // do not parse, a torn last line, keys or names over their caps, more than
  // kMaxArchiveEntries lines, over kMaxArchiveBytes) keeps what it could read and is
  // rewritten with only that, so that later appends stay whole; problem() says so. An
  // archive that is not a plain file with one name (a link, a folder, a file with a
  // second hard link) is left alone and never written. `fs` must outlive the archive.
  static PhotoArchive load(const std::filesystem::path& folder,
                           FileSystem& fs = posix_file_system());

  // The file name recorded for `key`; nullopt when none.
  std::optional<std::string> file_for(const std::string& key) const;

  // The length recorded for `key`'s file; -1 when none was (an older line, or no entry).
  std::int64_t length_for(const std::string& key) const;

  // The key recorded for `file_name` last; nullopt when none.
  std::optional<std::string> key_for(const std::string& file_name) const;

  // true when `key` and `file_name` can be recorded: neither empty, the key at most
  // kMaxArchiveKeyBytes, the name at most 255 bytes.
  static bool fits(const std::string& key, const std::string& file_name);

  // remember() and then append(); "" when written, else why not.
  std::string record(const std::string& key, const std::string& file_name,
                     std::int64_t length = -1);

  // Keeps `key` with `file_name` and `length` (-1: unknown) in memory only; nothing for
  // an entry that does not fit.
  void remember(const std::string& key, const std::string& file_name, std::int64_t length);

  // Appends the line of `key`, `file_name` and `length` to the archive file (created
  // when missing) in one write, memory untouched; "" when written, else why not (an
  // entry that does not fit is not written). Safe on another thread than the one that
  // reads and remembers, and on two threads at once: each line is one write to the file
  // opened for appending. `error`
  // (when given) gets the errno of a failed open, write or close, else 0.
  std::string append(const std::string& key, const std::string& file_name, std::int64_t length,
                     int* error = nullptr) const;

  // Waits until the archive's lines are on the disk (fdatasync); "" when they are or
  // when nothing was ever written, else why not. `error` (when given) gets the errno
  // of a failed open or flush, else 0.
  std::string flush(int* error = nullptr) const;

  // What was wrong with the archive when it was loaded; "" when nothing.
  const std::string& problem() const { return problem_; }
  // The errno of an archive file that stands there but could not be opened (EMFILE
  // when the process had no descriptor free); 0 when it was read or is absent.
  int open_error() const { return open_error_; }

 private:
  struct Entry {
    std::string file;
    std::int64_t length = -1;
  };
  void rewrite();

  FileSystem* fs_ = nullptr;
  std::filesystem::path path_;
  std::map<std::string, Entry> entries_;       // key -> file name and length
  std::map<std::string, std::string> owners_;  // file name -> key
  std::string problem_;
  int open_error_ = 0;
  bool writable_ = true;
};

// `text` with '%', control bytes and the tab percent-encoded, so one line holds it.
std::string escape_archive_field(const std::string& text);

// The inverse of escape_archive_field; nullopt for a bad escape or a control byte.
std::optional<std::string> unescape_archive_field(const std::string& text);

}  // namespace qqalbum
