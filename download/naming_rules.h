#pragma once
// The naming and folder rules of a download, shared by both front ends: which name a
// folder or a photo file gets from what the service sent, and which names no file
// system may be handed. Names are UTF-8; no path is touched here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/photo_list.h"

namespace qqalbum {

// The longest file or folder name, in bytes, that every supported file system holds.
inline constexpr std::size_t kMaxNameBytes = 255;

// The range a number for a taken photo name is drawn from, both ends included.
inline constexpr int kDrawnNumberMin = 100;
inline constexpr int kDrawnNumberMax = 10000;

// Which field names a photo's file.
enum class NameBy { photo_name, photo_id };

// true when `name` can stand as one file or folder name on every platform with
// `reserved_bytes` more appended to it: not "", "." or "..", no path separator, no
// character Windows forbids (< > : " | ? *), no control character (below 0x20, 0x7F),
// not ending in "." or " ", not a Windows device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9 in any letter case, alone or before a "."), and name plus reserve within
// kMaxNameBytes. Names from the service pass here before they become part of a path.
bool name_fits_file_system(std::string_view name, std::size_t reserved_bytes = 0);

// `text` without leading and trailing blanks (" " only); "" when nothing else is left.
std::string trim_spaces(std::string_view text);

// `folder` + one separator + `name`; no second separator when `folder` ends in one.
std::string join_path(const std::string& folder, const std::string& name);

// The account folder: `save_folder` followed directly by `qq_number` (the save folder
// ends in a separator); nullopt when the QQ number is neither empty nor a name a
// folder can hold.
std::optional<std::string> account_folder_path(const std::string& save_folder,
                                               const std::string& qq_number);

// The album folder names to try, in order, inside the account folder: the album name
// without its blanks at either end ("" stands for the account folder itself), then
// the album ID (also "" when empty); each only when a folder can hold it. With NameBy::photo_id the
// album name is passed over. Empty when neither can be a folder name.
std::vector<std::string> album_folder_candidates(std::string_view album_name,
                                                 std::string_view album_id,
                                                 NameBy name_by = NameBy::photo_name);

// A photo's base name, without blanks at either end: the photo name (NameBy::photo_name)
// or the photo ID; an empty name falls back to the ID, an empty ID to the ordinal in
// decimal. The result may still be a name no file can hold (photo_base_that_fits gives
// one that can).
std::string photo_base_name(const PhotoEntry& photo, NameBy name_by);

// The base a photo is saved under, so that no photo fails for its name:
// photo_base_name() when photo_base_fits() it with `extra_reserve`, else the photo ID
// without its blanks when that fits, else the decimal digits of a 64-bit digest of
// `key` (the photo's archive_key), which fit whenever `extra_reserve` leaves 29 bytes.
std::string photo_base_that_fits(const PhotoEntry& photo, NameBy name_by, std::string_view key,
                                 std::size_t extra_reserve = 0);

// true when `base` is neither "", "." nor ".." and base + ".jpg" is a name every platform
// holds with room for a drawn number (five digits) and `extra_reserve` more bytes.
bool photo_base_fits(std::string_view base, std::size_t extra_reserve = 0);

// base + ".jpg".
std::string photo_file_name(std::string_view base);

// base + `number` in decimal + ".jpg": the name for a taken base + ".jpg".
std::string numbered_photo_file_name(std::string_view base, int number);

}  // namespace qqalbum
