#include "utils/file_ops.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + path, errno);
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read " + path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                             const struct stat* like) {
  const std::string folder = FolderOf(path);
  std::string temp_path = folder + "/." + BaseOf(path) + ".tmp-XXXXXX";
  std::vector<char> temp_name(temp_path.begin(), temp_path.end());
  temp_name.push_back('\0');
  // mkostemp creates the file with mode 0600: the text may hold secrets, and it is never
  // readable by others before its final bits are set.
  const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file in " + folder, errno);
  temp_path = temp_name.data();

  auto fail = [&](Error error) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return Status(std::move(error));
  };

  if (like != nullptr) {
    // Owner first: fchown may clear set-id bits that fchmod then restores. Taking over the owner
    // only works for root (or where it is already ours); otherwise the file becomes ours.
    if (like->st_uid != ::geteuid() || like->st_gid != ::getegid()) {
      (void)::fchown(fd, like->st_uid, like->st_gid);  // best effort, see above
    }
    if (::fchmod(fd, like->st_mode & 07777) != 0)
      return fail(SysError("chmod " + path, errno));
  }
  if (Status s = WriteAll(fd, bytes, path); !s) return fail(s.error());
  if (::fsync(fd) != 0) return fail(SysError("sync " + path, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return SysError("close " + path, err);
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return SysError("rename " + temp_path + " " + path, err);
  }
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
