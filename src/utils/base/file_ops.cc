#include "utils/base/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "utils/base/unique_fd.h"

namespace utils {

namespace {

constexpr int kMaxSymlinkHops = 40;  // the kernel's own limit for path resolution

// The folder part of `path`: "." for a bare name, "/" for a name under the root.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempSuffixLength = 6;  // mkostemp's XXXXXX
// A save creates its temporary and locks it a moment later; in between, only the age tells a
// live temporary from an abandoned one. Far longer than any save takes, also on a busy disk.
constexpr time_t kAbandonedAfterSeconds = 60;

const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown kind";
}

// Whether `name` is `prefix` followed by the six letters or digits that mkostemp puts in.
bool IsTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Removes the temporary files named `prefix` + XXXXXX in `folder` that a replacement killed before
// its rename left behind: each may hold a whole copy of a file with secrets. A temporary whose
// lock is held, or that was written within kAbandonedAfterSeconds, may belong to a replacement
// still running and stays; nothing but regular files of exactly that name pattern is touched.
// Best effort: what cannot be removed stays (until a later save).
void RemoveStaleTemporaries(const std::string& folder, std::string_view prefix) {
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  DIR* dir = ::fdopendir(::dup(dir_fd.get()));
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (IsTemporaryName(entry->d_name, prefix)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    UniqueFd fd(::openat(dir_fd.get(), name.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat opened;
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    const time_t now = ::time(nullptr);
    if (opened.st_mtime > now - kAbandonedAfterSeconds) continue;  // too young to be abandoned
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live replacement holds it
    // A replacement that finished meanwhile renamed its temporary away: the name must still
    // be the file that was locked.
    struct stat named;
    if (::fstatat(dir_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      continue;
    }
    (void)::unlinkat(dir_fd.get(), name.c_str(), 0);  // best effort, see above
  }
}

// Makes the rename itself durable. Some file systems refuse fsync on a folder; the new file is in
// place by then either way, so that is not worth failing the save over.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort, see above
  ::close(fd);
}

}  // namespace

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write " + path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

Status WriteWholeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open " + path, errno);
  if (Status s = WriteAll(fd, bytes, path); !s) {
    ::close(fd);
    return s;
  }
  if (::close(fd) != 0) return SysError("close " + path, errno);
  return Status::Ok();
}

Error NotRegularFileError(const std::string& what, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return SysError(what, EISDIR);
  return Error{what + ": not a regular file but " + FileKind(st.st_mode), ENODEV};
}

Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes) {
  // Looking before opening keeps devices from being opened at all (opening one can have effects);
  // the open itself does not block on a FIFO, and the descriptor's own status settles a file
  // swapped in between.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SysError("open " + path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegularFileError("read " + path, st);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return SysError("open " + path, errno);
  if (::fstat(fd.get(), &st) != 0) return SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegularFileError("read " + path, st);
  auto too_large = [&] {
    return Error{"read " + path + ": larger than " + std::to_string(max_bytes) + " bytes", EFBIG};
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read " + path, errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) return too_large();
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                             const struct stat* like) {
  const std::string folder = FolderOf(path);
  const std::string temp_prefix = "." + BaseOf(path) + std::string(kTempInfix);
  RemoveStaleTemporaries(folder, temp_prefix);
  std::string temp_path = folder + "/" + temp_prefix + "XXXXXX";
  std::vector<char> temp_name(temp_path.begin(), temp_path.end());
  temp_name.push_back('\0');
  // mkostemp creates the file with mode 0600: the text may hold secrets, and it is never
  // readable by others before its final bits are set.
  const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file in " + folder, errno);
  temp_path = temp_name.data();
  // Held until the file is renamed into place: it tells RemoveStaleTemporaries of another save
  // that this temporary is in use. The kernel drops it when the process dies.
  (void)::flock(fd, LOCK_EX);  // a file system without locks only loses that protection

  auto fail = [&](Error error) {
    ::unlink(temp_path.c_str());
    ::close(fd);
    return Status(std::move(error));
  };

  if (like != nullptr) {
    // Owner first: fchown may clear set-id bits that fchmod then restores. Taking over the owner
    // only works for root (or where it is already ours); otherwise the file becomes ours.
    if (like->st_uid != ::geteuid() || like->st_gid != ::getegid()) {
      if (::fchown(fd, like->st_uid, like->st_gid) != 0) {
        // Not ours to give away (best effort, see above): the checks below read back what the
        // file got and drop the bits that would widen access.
      }
    }
    mode_t mode = like->st_mode & 07777;
    // Where the owner or group could not be taken over, their bits would grant the new file's
    // owner or group what the old one's had: drop them rather than widen who may read secrets.
    struct stat now;
    if (::fstat(fd, &now) != 0) return fail(SysError("stat " + path, errno));
    if (now.st_uid != like->st_uid) mode &= ~mode_t{04000};
    if (now.st_gid != like->st_gid) mode &= ~mode_t{02070};
    if (::fchmod(fd, mode) != 0) return fail(SysError("chmod " + path, errno));
  }
  if (Status s = WriteAll(fd, bytes, path); !s) return fail(s.error());
  if (::fsync(fd) != 0) return fail(SysError("sync " + path, errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return fail(SysError("rename " + temp_path + " " + path, errno));
  }
  // The data reached the disk with the fsync above, so closing cannot lose it any more.
  (void)::close(fd);
  SyncFolder(folder);
  return Status::Ok();
}

Result<std::string> ResolveSymlinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return current;  // the final name; a missing one is created by the write
    }
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return SysError("readlink " + current, errno);
    if (static_cast<std::size_t>(n) >= target.size()) {
      return SysError("readlink " + current, ENAMETOOLONG);  // changed under us
    }
    std::string next(target.data(), static_cast<std::size_t>(n));
    current = next.starts_with('/') ? next : FolderOf(current) + "/" + next;
  }
  return SysError("open " + path, ELOOP);
}

}  // namespace utils
