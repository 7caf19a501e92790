/*
 * Keeps the per-folder record of saved photos, plus the key and identity strings written beside
 * each file. load opens the archive file without following links and accepts it only as a plain
 * file with one name under the size cap. It reads the file whole and parses each line into
 * entries_ (key to file name and length) and owners_ (file name to key); if any line is damaged,
 * rewrite replaces the file with what parsed. After loading, record updates both maps and then
 * appends one line, reopening the file in append mode on each call, and flush pushes the file to
 * disk. The escaping helpers keep each field on one line so that every line splits on its tabs.
 */
#include "download/photo_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "catalogue/photo_list.h"
#include "download/naming_rules.h"

namespace qqalbum {

namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, which
// unescape_archive_field takes as a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Key "p7", name "a.jpg" and length 42 give "p7", tab, "a.jpg", tab, "42", line feed; length -1
// leaves out the third field and its tab, the older two-field form.
std::string archive_line(const std::string& key, const std::string& file_name,
                         std::int64_t length) {
  // Built by appending: GCC 12's fortified Release build takes `"\t" + std::string` for
  // an overlapping copy (-Wrestrict) and the package build allows no warning.
  std::string line = escape_archive_field(key);
  line.append(1, '\t').append(escape_archive_field(file_name));
  if (length >= 0) line.append(1, '\t').append(std::to_string(length));
  line.append(1, '\n');
  return line;
}

// A length field: decimal digits only, at most 2^50; nullopt otherwise.
std::optional<std::int64_t> parse_length(const std::string& text) {
  // Sixteen digits stay far below the int64 limit, so value * 10 cannot overflow before the cap
  // check below.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // 2^50 is 1125899906842624, itself 16 digits, so some 16-digit fields pass the size test and
  // fail here.
  if (value > (std::int64_t{1} << 50)) return std::nullopt;
  return value;
}

// true for an archive that is ours to write: a plain file with no other name.
bool own_plain_file(const struct stat& info) {
  // The link count of 1 rejects a file that has another name elsewhere, which a write here would
  // also change.
  return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

}  // namespace

std::string archive_key(const PhotoEntry& entry, int occurrence) {
  // An entry with no ID and URL "u" gives "url:u"; ID "p7" at occurrence 3 gives "p7#3";
  // occurrence 1 or less adds nothing.
  std::string key = entry.id.empty() ? "url:" + entry.url : entry.id;
  if (occurrence > 1) {
    key += '#';
    key += std::to_string(occurrence);
  }
  return key;
}

std::string photo_key_attribute(const std::string& key, std::int64_t length) {
  std::string value = photo_identity(key);
  value += '\0';
  value += std::to_string(length);
  return value;
}

SavedIdentity read_key_attribute(const std::string& value) {
  SavedIdentity saved;
  // The last NUL splits the value, so NUL bytes inside the identity stay in it. Fifteen digits at
  // most keep stoll in range; a missing NUL or a non-digit tail makes the whole value the identity
  // with length -1.
  const std::size_t nul = value.rfind('\0');
  const std::string digits = nul == std::string::npos ? "" : value.substr(nul + 1);
  const bool number = !digits.empty() && digits.size() <= 15 &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
  if (!number) {
    saved.identity = value;
    return saved;
  }
  saved.identity = value.substr(0, nul);
  saved.length = std::stoll(digits);
  return saved;
}

std::string photo_identity(const std::string& key) {
  // A long key becomes "#" and 32 lowercase hex digits, 33 bytes in all, from two 64-bit hashes
  // that differ only in their starting value.
  if (key.size() <= kMaxArchiveKeyBytes) return key;
  // Two FNV-1a hashes of 64 bits from different starting points.
  std::uint64_t first = 14695981039346656037ull;
  std::uint64_t second = 0x84222325cbf29ce4ull;
  for (const char c : key) {
    first = (first ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    second = (second ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (const std::uint64_t value : {first, second}) {
    // Shifts 60 down to 0 by 4 give 16 hex digits per value, most significant first.
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  }
  return out;
}

std::string escape_archive_field(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes include the tab and line feed, so an escaped field never splits a line; '%' is
    // escaped too so decoding is unambiguous: "a%b" becomes "a%25b", a tab "%09".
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
    // A raw control byte cannot come from escape_archive_field, so the field is rejected.
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two characters after it; "x%4" at the end fails here.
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

PhotoArchive PhotoArchive::load(const std::filesystem::path& folder, FileSystem& fs) {
  PhotoArchive archive;
  archive.fs_ = &fs;
  archive.path_ = folder / kArchiveFileName;
  // O_NOFOLLOW makes a link fail with ELOOP, handled below as not a plain file; O_NONBLOCK keeps
  // the open from blocking on a FIFO.
  const int fd = fs.open(archive.path_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  // No archive yet: an empty, writable one whose first append creates the file.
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
  // A negative fd reaches here only with ELOOP, a link.
  if (fd < 0 || fs.stat(fd, info) != 0 || !own_plain_file(info)) {
    if (fd >= 0) fs.close(fd);
    // A folder, a link, a device, a file with another name elsewhere: not ours to
    // replace or write through.
    archive.writable_ = false;
    archive.problem_ = "the archive " + std::string(kArchiveFileName) +
                       " is not a plain file; it is left alone, and photos are found by their "
                       "file names";
    return archive;
  }
  // An oversized file is never parsed: entries stay empty and rewrite replaces the file with an
  // empty one, appending any failure to this message.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxArchiveBytes) {
    fs.close(fd);
    archive.problem_ = "the archive was over " + std::to_string(kMaxArchiveBytes >> 20) +
                       " MiB and was started anew; photos are found by their file names";
    archive.rewrite();
    return archive;
  }
  // At most kMaxArchiveBytes: read whole, then split.
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  // Retries on EINTR and stops at end of file or another error; the resize keeps only what was
  // read, so a short read parses like a truncated file.
  while (got < bytes.size()) {
    const ssize_t n = fs.read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  fs.close(fd);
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
    // Once entries_ holds kMaxArchiveEntries distinct keys, every further line counts as damaged.
    if (tab == std::string::npos || archive.entries_.size() >= kMaxArchiveEntries) {
      ++damaged;
      continue;
    }
    // key TAB name, or key TAB name TAB length.
    const auto second = line.find('\t', tab + 1);
    auto key = unescape_archive_field(line.substr(0, tab));
    auto file = unescape_archive_field(
        line.substr(tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1));
    // -1 stands for a line with no length field; a length that fails to parse gives nullopt and
    // damages the line.
    std::optional<std::int64_t> length = -1;
    if (second != std::string::npos) length = parse_length(line.substr(second + 1));
    if (!key || !file || !length || !fits(*key, *file)) {
      ++damaged;
      continue;
    }
    // Later lines overwrite earlier ones for the same key or file name, so the last one wins;
    // owners_ keeps earlier file names of a key whose later line names another.
    archive.owners_[*file] = *key;
    archive.entries_[std::move(*key)] = Entry{std::move(*file), *length};
  }
  // The file is rewritten only when something was dropped, so later appends never land after a
  // torn line.
  if (damaged > 0) {
    archive.problem_ = std::to_string(damaged) + " damaged line" + (damaged == 1 ? "" : "s") +
                       " of the archive dropped";
    archive.rewrite();
  }
  return archive;
}

// Replaces the archive file with the entries held, through a new file flushed and
// renamed over it, so that a torn or damaged file never has a line appended to it and
// a crash leaves the old archive or the new one.
void PhotoArchive::rewrite() {
  FileSystem& fs = *fs_;
  std::string text;
  // Lines come out in key order, one per key, duplicates already collapsed.
  for (const auto& [key, entry] : entries_) text += archive_line(key, entry.file, entry.length);
  std::random_device seed;
  // The temporary sits in the same folder so the rename stays on one file system; if the name
  // already exists, O_EXCL fails the open and the archive becomes unwritable.
  const std::filesystem::path temp =
      path_.parent_path() / (".qqa-archive-" + std::to_string(seed() % 1000000000u));
  const int fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  if (ok) {
    ok = write_all(fs, fd, text.data(), text.size()) && fs.flush(fd) == 0;
    if (fs.close(fd) != 0) ok = false;
    // The rename happens only after the write, flush and close succeed; otherwise the temporary is
    // removed and the old archive stays as it was.
    ok = ok && fs.rename(temp, path_) == 0;
    if (!ok) fs.unlink(temp);
  }
  if (!ok) {
    // Cleared writable_ makes every later append return without touching the file.
    writable_ = false;
    problem_ += std::string("; it could not be rewritten (") + std::strerror(errno) +
                ") and is not written to";
  }
}

std::optional<std::string> PhotoArchive::file_for(const std::string& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.file;
}

std::int64_t PhotoArchive::length_for(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? -1 : it->second.length;
}

std::optional<std::string> PhotoArchive::key_for(const std::string& file_name) const {
  const auto it = owners_.find(file_name);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

std::string PhotoArchive::record(const std::string& key, const std::string& file_name,
                                 std::int64_t length) {
  // Memory is updated even when the append fails, so this run still knows the photo.
  remember(key, file_name, length);
  return append(key, file_name, length);
}

void PhotoArchive::remember(const std::string& key, const std::string& file_name,
                            std::int64_t length) {
  if (!fits(key, file_name)) return;
  entries_[key] = Entry{file_name, length};
  owners_[file_name] = key;
}

std::string PhotoArchive::append(const std::string& key, const std::string& file_name,
                                 std::int64_t length, int* error) const {
  int ignored = 0;
  // Binds to the caller's int or a local one, so the code below sets failed without checking for
  // null.
  int& failed = error != nullptr ? *error : ignored;
  failed = 0;
  if (!fits(key, file_name)) return "the photo ID is too long for the archive";
  if (!writable_) return "the archive is not written to";
  FileSystem& fs = *fs_;
  const int fd = fs.open(path_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    failed = errno;
    return std::string("the archive cannot be opened: ") + std::strerror(failed);
  }
  struct stat info {};
  if (fs.stat(fd, info) != 0 || !own_plain_file(info)) {
    fs.close(fd);
    return "the archive is not written to: it is not a plain file";
  }
  const std::string line = archive_line(key, file_name, length);
  bool ok = write_all(fs, fd, line.data(), line.size());
  // Saved before close, which may change errno.
  const int write_errno = errno;
  if (fs.close(fd) != 0) ok = false;
  if (!ok) {
    failed = write_errno;
    return std::string("the archive cannot be written: ") + std::strerror(write_errno);
  }
  return "";
}

std::string PhotoArchive::flush(int* error) const {
  int ignored = 0;
  int& failed = error != nullptr ? *error : ignored;
  failed = 0;
  // An archive not made by load has no fs_ and nothing to flush.
  if (!writable_ || fs_ == nullptr) return "";
  FileSystem& fs = *fs_;
  const int fd = fs.open(path_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    // A missing file means no line was ever appended, so there is nothing to flush.
    if (errno == ENOENT) return "";
    failed = errno;
    return std::string("the archive cannot be flushed: ") + std::strerror(failed);
  }
  const bool ok = fs.flush(fd) == 0;
  const int flush_errno = errno;
  fs.close(fd);
  if (ok) return "";
  failed = flush_errno;
  return std::string("the archive cannot be flushed: ") + std::strerror(flush_errno);
}

}  // namespace qqalbum
