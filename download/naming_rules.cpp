#include "download/naming_rules.h"

#include <array>
#include <cstdint>
#include <filesystem>

namespace qqalbum {

namespace {

constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// The most digits a drawn number adds to a photo's file name (10000).
constexpr std::size_t kDrawnNumberDigits = 5;
constexpr std::string_view kPhotoExtension = ".jpg";

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_case(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != upper[i]) return false;
  }
  return true;
}

// Windows takes these as devices, whatever extension follows them (and blanks
// before it): "CON", "nul.txt", "COM1.jpg", "aux .tar.gz".
bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (const std::string_view device : kPlain) {
    if (equals_ignoring_case(stem, device)) return true;
  }
  if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9') return false;
  return equals_ignoring_case(stem.substr(0, 3), "COM") ||
         equals_ignoring_case(stem.substr(0, 3), "LPT");
}

}  // namespace

bool name_fits_file_system(std::string_view name, std::size_t reserved_bytes) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > kMaxNameBytes || reserved_bytes > kMaxNameBytes - name.size()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  // Windows drops a trailing dot or blank, so such a name would stand for another.
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_device_name(name);
}

std::string trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == kSeparator) return folder + name;
  return folder + kSeparator + name;
}

std::optional<std::string> account_folder_path(const std::string& save_folder,
                                               const std::string& qq_number) {
  // The QQ number is typed by the user as digits; anything else a folder cannot hold
  // gets no account folder.
  if (!qq_number.empty() && !name_fits_file_system(qq_number)) return std::nullopt;
  return save_folder + qq_number;
}

std::vector<std::string> album_folder_candidates(std::string_view album_name,
                                                 std::string_view album_id, NameBy name_by) {
  std::vector<std::string> out;
  if (name_by == NameBy::photo_name) {
    std::string name = trim_spaces(album_name);
    if (name.empty() || name_fits_file_system(name)) out.push_back(std::move(name));
  }
  // An empty ID, like an empty name, stands for the account folder itself.
  if (album_id.empty() || name_fits_file_system(album_id)) out.emplace_back(album_id);
  return out;
}

std::string photo_base_name(const PhotoEntry& photo, NameBy name_by) {
  std::string base = trim_spaces(name_by == NameBy::photo_name ? photo.name : photo.id);
  if (base.empty() && name_by == NameBy::photo_name) base = trim_spaces(photo.id);
  if (base.empty()) base = std::to_string(photo.ordinal);
  return base;
}

std::string photo_base_that_fits(const PhotoEntry& photo, NameBy name_by, std::string_view key,
                                 std::size_t extra_reserve) {
  std::string base = photo_base_name(photo, name_by);
  if (photo_base_fits(base, extra_reserve)) return base;
  base = trim_spaces(photo.id);
  if (photo_base_fits(base, extra_reserve)) return base;
  // FNV-1a: the same key gives the same name in every run, so a later run finds it.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return std::to_string(hash);
}

bool photo_base_fits(std::string_view base, std::size_t extra_reserve) {
  if (base.empty() || base == "." || base == "..") return false;
  if (extra_reserve > kMaxNameBytes) return false;
  return name_fits_file_system(photo_file_name(base), kDrawnNumberDigits + extra_reserve);
}

std::string photo_file_name(std::string_view base) {
  return std::string(base) + std::string(kPhotoExtension);
}

std::string numbered_photo_file_name(std::string_view base, int number) {
  return std::string(base) + std::to_string(number) + std::string(kPhotoExtension);
}

}  // namespace qqalbum
