#include "download/photo_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace qqalbum {

namespace {

// An archive file bigger than this is not read (it cannot come from a real album).
constexpr std::uintmax_t kMaxArchiveBytes = std::uintmax_t{64} << 20;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escape_archive_field(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_archive_field(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

PhotoArchive PhotoArchive::load(const std::filesystem::path& folder) {
  PhotoArchive archive;
  archive.path_ = folder / kArchiveFileName;
  std::error_code error;
  const auto size = std::filesystem::file_size(archive.path_, error);
  if (error || size > kMaxArchiveBytes) return archive;
  std::ifstream in(archive.path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto key = unescape_archive_field(line.substr(0, tab));
    auto file = unescape_archive_field(line.substr(tab + 1));
    if (!key || !file || key->empty() || file->empty()) continue;
    archive.entries_[std::move(*key)] = std::move(*file);
  }
  return archive;
}

std::optional<std::string> PhotoArchive::file_for(const std::string& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool PhotoArchive::record(const std::string& key, const std::string& file_name) {
  entries_[key] = file_name;
  const std::string line =
      escape_archive_field(key) + "\t" + escape_archive_field(file_name) + "\n";
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace qqalbum
