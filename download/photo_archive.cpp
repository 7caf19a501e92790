#include "download/photo_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "catalogue/photo_list.h"
#include "download/naming_rules.h"

namespace qqalbum {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes all of `bytes` to `fd`; false on any error.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string archive_line(const std::string& key, const std::string& file_name) {
  return escape_archive_field(key) + "\t" + escape_archive_field(file_name) + "\n";
}

}  // namespace

std::string archive_key(const PhotoEntry& entry, int occurrence) {
  std::string key = entry.id.empty() ? "url:" + entry.url : entry.id;
  if (occurrence > 1) {
    key += '#';
    key += std::to_string(occurrence);
  }
  return key;
}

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

bool PhotoArchive::fits(const std::string& key, const std::string& file_name) {
  return !key.empty() && !file_name.empty() && key.size() <= kMaxArchiveKeyBytes &&
         file_name.size() <= kMaxNameBytes;
}

PhotoArchive PhotoArchive::load(const std::filesystem::path& folder) {
  PhotoArchive archive;
  archive.path_ = folder / kArchiveFileName;
  const int fd = ::open(archive.path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return archive;
  if (fd < 0 && errno != ELOOP) {
    // It may well be a plain file: the cause is said as it is, and nothing replaces it.
    archive.open_error_ = errno;
    archive.writable_ = false;
    archive.problem_ = "the archive " + std::string(kArchiveFileName) + " cannot be read (" +
                       std::strerror(archive.open_error_) +
                       "); it is left alone, and photos are found by their file names";
    return archive;
  }
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    // A folder, a link, a device: not ours to replace.
    archive.writable_ = false;
    archive.problem_ = "the archive " + std::string(kArchiveFileName) +
                       " is not a plain file; it is left alone, and photos are found by their "
                       "file names";
    return archive;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxArchiveBytes) {
    ::close(fd);
    archive.problem_ = "the archive was over " + std::to_string(kMaxArchiveBytes >> 20) +
                       " MiB and was started anew; photos are found by their file names";
    archive.rewrite();
    return archive;
  }
  // At most kMaxArchiveBytes: read whole, then split.
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);

  std::size_t damaged = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      // A torn last line: a later append would be glued to it.
      ++damaged;
      break;
    }
    const std::string line = bytes.substr(start, end - start);
    start = end + 1;
    const auto tab = line.find('\t');
    if (tab == std::string::npos || archive.entries_.size() >= kMaxArchiveEntries) {
      ++damaged;
      continue;
    }
    auto key = unescape_archive_field(line.substr(0, tab));
    auto file = unescape_archive_field(line.substr(tab + 1));
    if (!key || !file || !fits(*key, *file)) {
      ++damaged;
      continue;
    }
    archive.owners_[*file] = *key;
    archive.entries_[std::move(*key)] = std::move(*file);
  }
  if (damaged > 0) {
    archive.problem_ = std::to_string(damaged) + " damaged line" + (damaged == 1 ? "" : "s") +
                       " of the archive dropped";
    archive.rewrite();
  }
  return archive;
}

// Replaces the archive file with the entries held, through a new file renamed over it,
// so that a torn or damaged file never has a line appended to it.
void PhotoArchive::rewrite() {
  std::string text;
  for (const auto& [key, file] : entries_) text += archive_line(key, file);
  std::string temp = (path_.parent_path() / ".qqa-archive-XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  bool ok = fd >= 0;
  if (ok) {
    ok = write_all(fd, text) && ::fchmod(fd, 0644) == 0;
    if (::close(fd) != 0) ok = false;
    ok = ok && ::rename(temp.c_str(), path_.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
  }
  if (!ok) {
    writable_ = false;
    problem_ += std::string("; it could not be rewritten (") + std::strerror(errno) +
                ") and is not written to";
  }
}

std::optional<std::string> PhotoArchive::file_for(const std::string& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PhotoArchive::key_for(const std::string& file_name) const {
  const auto it = owners_.find(file_name);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

std::string PhotoArchive::record(const std::string& key, const std::string& file_name) {
  if (!fits(key, file_name)) return "the photo ID is too long for the archive";
  if (!writable_) return "the archive is not written to";
  entries_[key] = file_name;
  owners_[file_name] = key;
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("the archive cannot be opened: ") + std::strerror(errno);
  bool ok = write_all(fd, archive_line(key, file_name));
  const int write_errno = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) return std::string("the archive cannot be written: ") + std::strerror(write_errno);
  return "";
}

}  // namespace qqalbum
