#pragma once
// The archive of an album folder: which photos a run already saved there and under
// which file name, so that a later run skips them. One line per photo, appended as
// each photo lands: key, a tab, the file name (both escaped), a line feed.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qqalbum {

// The archive's file name inside each album folder (hidden, so that the folder holds
// the same photo files as one the window fills).
inline constexpr const char* kArchiveFileName = ".qqalbum-archive";

class PhotoArchive {
 public:
  // The archive of `folder`; empty when it has none yet. Lines that do not parse
  // are ignored; a later line for the same key wins.
  static PhotoArchive load(const std::filesystem::path& folder);

  // The file name recorded for `key`; nullopt when none.
  std::optional<std::string> file_for(const std::string& key) const;

  // Appends `key` with `file_name` to the archive file (created when missing) in one
  // write; false when it cannot be written (the entry is still kept in memory).
  bool record(const std::string& key, const std::string& file_name);

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string> entries_;
};

// `text` with '%', control bytes and the tab percent-encoded, so one line holds it.
std::string escape_archive_field(const std::string& text);

// The inverse of escape_archive_field; nullopt for a bad escape or a control byte.
std::optional<std::string> unescape_archive_field(const std::string& text);

}  // namespace qqalbum
