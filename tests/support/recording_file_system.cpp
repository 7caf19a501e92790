/*
 * Sits between the code under test and the real POSIX file system: each call does the real
 * operation, and each recorded kind is logged as an Operation relative to root_ when it succeeds
 * on a path or descriptor under root_. The constructor snapshots each regular file under root_ as
 * already durable. build_crash_state replays that snapshot and the first count logged operations
 * through Model, which keeps for each file its written and flushed bytes and key, and for each
 * folder its current and flushed names. It then writes out the files a crash would leave, as
 * CrashLoss chooses. Calling operations() after a step and passing that count later rebuilds the
 * state at that step.
 */
#include "tests/support/recording_file_system.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <utility>

namespace qqalbum::testing {

namespace fs = std::filesystem;

namespace {

// The folder of a relative path; "." for the root's own entries.
std::string folder_of(const std::string& relative) {
  // "a/b.jpg" gives "a"; "b.jpg" gives "", mapped to ".", which is also what inside() and
  // flush_folder give for root_ itself, so a root flush matches root entries.
  const std::string parent = fs::path(relative).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a file of `size` bytes whose unflushed writes never reached the disk reads back
// as: every page that differs from what was last `flushed` holds its flushed bytes
// (a page written and flushed before keeps them), zeros past them.
std::string with_unflushed_pages_zeroed(std::size_t size, std::string flushed) {
  flushed.resize(size, '\0');
  return flushed;
}

}  // namespace

std::string describe(CrashLoss loss) {
  std::string out = loss.names_lost ? "names lost" : "names kept";
  // bytes_lost outranks tails_zeroed: {names_lost, tails_zeroed} reads "names lost, tails zeroed,
  // keys kept".
  out += loss.bytes_lost ? ", bytes lost" : loss.tails_zeroed ? ", tails zeroed" : ", bytes kept";
  out += loss.key_lost ? ", keys lost" : ", keys kept";
  return out;
}

// The file system as the recorded operations leave it: every file's bytes and key as
// written and as last flushed, every name as made and as last flushed.
struct RecordingFileSystem::Model {
  // Per descriptor: the file index and the write position, which only this descriptor's writes
  // move.
  struct Open {
    int file = 0;
    bool append = false;
    std::size_t position = 0;
  };
  // Indexed by the ints in names; entries are never removed, so an unlinked file keeps its slot
  // and linked names share one.
  std::vector<File> files;
  std::map<std::string, int> names;
  // Names as a crash would keep them: only flush_folder changes this map after the initial
  // snapshot.
  std::map<std::string, int> flushed_names;
  std::map<int, Open> open;

  void apply(const Operation& op) {
    switch (op.kind) {
      case Kind::open: {
        auto it = names.find(op.path);
        // The recorded open succeeded, so an unknown name is a file it created: a new empty entry.
        if (it == names.end()) {
          files.emplace_back();
          it = names.emplace(op.path, static_cast<int>(files.size() - 1)).first;
        }
        if (op.flags & O_TRUNC) files[it->second].bytes.clear();
        // Replaces any entry left for a reused fd; the position starts at 0, and reads are not
        // logged, so they never move it.
        open[op.fd] = Open{it->second, (op.flags & O_APPEND) != 0, 0};
        return;
      }
      case Kind::write: {
        Open& o = open.at(op.fd);
        std::string& bytes = files[o.file].bytes;
        // O_APPEND writes land at the current end, as the kernel puts them.
        if (o.append) o.position = bytes.size();
        // Writing past the end fills the gap with zeros: 4 bytes at position 10 of a 6-byte file
        // give 14 bytes, with bytes 6 to 9 zero.
        if (bytes.size() < o.position + op.bytes.size()) bytes.resize(o.position + op.bytes.size());
        bytes.replace(o.position, op.bytes.size(), op.bytes);
        o.position += op.bytes.size();
        return;
      }
      case Kind::truncate:
        // Shrinks or zero-extends only the written bytes; flushed keeps its old length until the
        // next flush.
        files[open.at(op.fd).file].bytes.resize(static_cast<std::size_t>(op.size));
        return;
      case Kind::flush:
        // fdatasync: the bytes, not the attributes.
        files[open.at(op.fd).file].flushed = files[open.at(op.fd).file].bytes;
        return;
      case Kind::flush_with_attributes: {
        File& f = files[open.at(op.fd).file];
        f.flushed = f.bytes;
        f.flushed_key = f.key;
        return;
      }
      case Kind::flush_file_system:
        // Every file's bytes and key, open or not; names still want their folder's flush.
        for (File& f : files) {
          f.flushed = f.bytes;
          f.flushed_key = f.key;
        }
        return;
      case Kind::key:
        files[open.at(op.fd).file].key = op.bytes;
        return;
      case Kind::close:
        open.erase(op.fd);
        return;
      case Kind::flush_folder: {
        // After renaming a/x.part to a/x.jpg, flushing "a" drops a/x.part from the flushed names
        // and adds a/x.jpg; a/b/y stays untouched, because folder_of must equal op.path exactly.
        for (auto it = flushed_names.begin(); it != flushed_names.end();) {
          it = folder_of(it->first) == op.path ? flushed_names.erase(it) : std::next(it);
        }
        for (const auto& [name, file] : names) {
          if (folder_of(name) == op.path) flushed_names[name] = file;
        }
        return;
      }
      case Kind::rename: {
        // at() throws for a name the model never saw; the file index moves to the new name and
        // replaces whatever that name held.
        const int file = names.at(op.path);
        names.erase(op.path);
        names[op.to] = file;
        return;
      }
      case Kind::link:
        // Both names now hold one index, so writes through either show under both.
        names[op.to] = names.at(op.path);
        return;
      case Kind::unlink:
        // Only the name goes; the file keeps its bytes in files.
        names.erase(op.path);
        return;
    }
  }
};

RecordingFileSystem::RecordingFileSystem(fs::path root)
    : root_(fs::absolute(root).lexically_normal()) {
  // Symlinks and non-regular entries are skipped; each regular file starts with written equal to
  // flushed, key included.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    File file;
    file.bytes = file.flushed = contents(entry.path());
    posix_file_system().get_key(entry.path(), file.key);
    file.flushed_key = file.key;
    initial_[entry.path().lexically_relative(root_).string()] = std::move(file);
  }
}

std::string RecordingFileSystem::inside(const fs::path& path) const {
  // With root_ /tmp/r: /tmp/r/a/b.jpg gives "a/b.jpg", /tmp/r gives ".", and /tmp/x gives "../x"
  // and so "".
  const fs::path relative = fs::absolute(path).lexically_normal().lexically_relative(root_);
  const std::string text = relative.string();
  if (text.empty() || text.rfind("..", 0) == 0) return "";
  return text;
}

void RecordingFileSystem::add(Operation op) {
  // Callers already hold mutex_; add takes no lock of its own.
  log_.push_back(std::move(op));
}

std::size_t RecordingFileSystem::operations() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::vector<std::string> RecordingFileSystem::describe() const {
  static constexpr const char* kNames[] = {"open",
                                           "write",
                                           "truncate",
                                           "flush",
                                           "close",
                                           "flush folder",
                                           "rename",
                                           "link",
                                           "unlink",
                                           "key",
                                           "flush file system",
                                           "flush with attributes"};
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Operation& op : log_) {
    // Indexed by the Kind's numeric value, so kNames has to follow the enumerators' order.
    std::string line = kNames[static_cast<int>(op.kind)];
    // Operations that work by path carry fd -1 and show no fd.
    if (op.fd >= 0) line += " fd " + std::to_string(op.fd);
    if (!op.path.empty()) line += " " + op.path;
    if (!op.to.empty()) line += " -> " + op.to;
    if (op.kind == Kind::write) line += " (" + std::to_string(op.bytes.size()) + " bytes)";
    out.push_back(line);
  }
  return out;
}

void RecordingFileSystem::build_crash_state(std::size_t count, CrashLoss loss,
                                            const fs::path& into) const {
  Model model;
  // Initial files are both named and flushed-named, as if their folders had already been flushed.
  for (const auto& [name, file] : initial_) {
    model.files.push_back(file);
    model.names[name] = model.flushed_names[name] = static_cast<int>(model.files.size() - 1);
  }
  {
    std::lock_guard lock(mutex_);
    // A count past the log's end replays all of it.
    for (std::size_t i = 0; i < count && i < log_.size(); ++i) model.apply(log_[i]);
  }
  // With names_lost, only names made durable by a folder flush are written; otherwise every
  // current name is.
  for (const auto& [name, index] : loss.names_lost ? model.flushed_names : model.names) {
    const File& file = model.files[static_cast<std::size_t>(index)];
    const fs::path path = into / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        << (loss.bytes_lost     ? file.flushed
            : loss.tails_zeroed ? with_unflushed_pages_zeroed(file.bytes.size(), file.flushed)
                                : file.bytes);
    // An empty key writes no attribute, so a file whose key never reached a flush ends up with
    // none when keys are lost.
    const std::string& key = loss.key_lost ? file.flushed_key : file.key;
    if (!key.empty()) ::setxattr(path.c_str(), kPhotoKeyAttribute, key.data(), key.size(), 0);
  }
}

// Each call does the real operation and records it while holding the lock, so that a
// descriptor number another thread is given again is never taken for the old one.

int RecordingFileSystem::open(const fs::path& path, int flags, mode_t mode) {
  std::lock_guard lock(mutex_);
  const int fd = posix_file_system().open(path, flags, mode);
  const std::string relative = inside(path);
  // Folders opened with O_DIRECTORY and paths outside root_ stay untracked, and later calls on
  // their fd log nothing.
  if (fd >= 0 && !relative.empty() && !(flags & O_DIRECTORY)) {
    tracked_[fd] = true;
    add({Kind::open, fd, relative, "", flags});
  }
  return fd;
}

ssize_t RecordingFileSystem::write(int fd, const char* data, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const ssize_t n = posix_file_system().write(fd, data, bytes);
  // A short write logs only the n bytes actually written.
  if (n > 0 && tracked_.count(fd)) {
    add({Kind::write, fd, "", "", 0, std::string(data, static_cast<std::size_t>(n))});
  }
  return n;
}

// Reads, stats, writeback hints and key lookups change nothing the model tracks, so they pass
// straight through, unlogged and unlocked.
ssize_t RecordingFileSystem::read(int fd, char* data, std::size_t bytes) {
  return posix_file_system().read(fd, data, bytes);
}

int RecordingFileSystem::stat(int fd, struct stat& info) {
  return posix_file_system().stat(fd, info);
}

int RecordingFileSystem::truncate(int fd, std::int64_t size) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().truncate(fd, size);
  if (result == 0 && tracked_.count(fd)) add({Kind::truncate, fd, "", "", 0, "", size});
  return result;
}

int RecordingFileSystem::flush(int fd) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().flush(fd);
  if (result == 0 && tracked_.count(fd)) add({Kind::flush, fd});
  return result;
}

int RecordingFileSystem::flush_with_attributes(int fd) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().flush_with_attributes(fd);
  if (result == 0 && tracked_.count(fd)) add({Kind::flush_with_attributes, fd});
  return result;
}

void RecordingFileSystem::start_writeback(int fd) {
  posix_file_system().start_writeback(fd);
}

int RecordingFileSystem::close(int fd) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().close(fd);
  // close is logged only for an fd whose open was logged; erasing it lets the number be tracked
  // again once reused.
  if (tracked_.erase(fd) > 0) add({Kind::close, fd});
  return result;
}

void RecordingFileSystem::fail_file_system_flushes(int error) {
  std::lock_guard lock(mutex_);
  file_system_flush_error_ = error;
}

int RecordingFileSystem::flush_file_system(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  // While an error is set, no real sync is made and nothing is logged, so the model treats the
  // flush as never having happened.
  if (file_system_flush_error_ != 0) {
    errno = file_system_flush_error_;
    return -1;
  }
  const int result = posix_file_system().flush_file_system(folder);
  // Logged with the folder's relative path, but the model flushes every file it knows, whichever
  // folder is given.
  if (result == 0 && !inside(folder).empty()) add({Kind::flush_file_system, -1, inside(folder)});
  return result;
}

int RecordingFileSystem::flush_folder(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().flush_folder(folder);
  const fs::path relative = fs::absolute(folder).lexically_normal().lexically_relative(root_);
  const std::string text = relative.string();
  // Same test as inside(), done inline; root_ itself comes out as ".".
  if (result == 0 && !text.empty() && text.rfind("..", 0) != 0) {
    add({Kind::flush_folder, -1, text});
  }
  return result;
}

int RecordingFileSystem::rename(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().rename(from, to);
  if (result == 0 && !inside(from).empty()) add({Kind::rename, -1, inside(from), inside(to)});
  return result;
}

int RecordingFileSystem::rename_no_replace(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().rename_no_replace(from, to);
  // Logged as a plain rename; the model treats both kinds the same.
  if (result == 0 && !inside(from).empty()) add({Kind::rename, -1, inside(from), inside(to)});
  return result;
}

int RecordingFileSystem::link(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().link(from, to);
  if (result == 0 && !inside(from).empty()) add({Kind::link, -1, inside(from), inside(to)});
  return result;
}

int RecordingFileSystem::unlink(const fs::path& path) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().unlink(path);
  if (result == 0 && !inside(path).empty()) add({Kind::unlink, -1, inside(path)});
  return result;
}

int RecordingFileSystem::set_key(int fd, const std::string& key) {
  std::lock_guard lock(mutex_);
  const int result = posix_file_system().set_key(fd, key);
  // The key bytes are kept so build_crash_state can write them back as the extended attribute.
  if (result == 0 && tracked_.count(fd)) add({Kind::key, fd, "", "", 0, key});
  return result;
}

int RecordingFileSystem::get_key(const fs::path& path, std::string& key) {
  return posix_file_system().get_key(path, key);
}

}  // namespace qqalbum::testing
