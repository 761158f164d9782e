#pragma once
// Whole-file reads and writes with the system's interruptions handled (EINTR), crash-safe
// replacement of a file and symbolic-link resolution: the one home of these loops for every
// library. Reads take regular files only and only up to a cap, so a path that names a FIFO, a
// device or an endless file is an error, never a hang or an allocation without bound. Errors carry
// the system's text and errno ("open /x/y: Permission denied"). No state; safe from any thread,
// though two writers of one path at once leave whichever renamed last.

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/base/result.h"

namespace utils {

// The whole content of the regular file `path` (links followed), of at most `max_bytes`. A
// missing file gives an error whose sys_errno is ENOENT; a folder EISDIR; any other kind of file
// (FIFO, device, socket) ENODEV, without reading from it; a longer file EFBIG.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes);

// The error for a file whose status `st` shows it is not a regular file, as ReadWholeFile gives
// it: "<what>: Is a directory", "<what>: not a regular file but a FIFO".
Error NotRegularFileError(const std::string& what, const struct stat& st);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes. `path` names the file in
// the error.
Status WriteAll(int fd, std::string_view bytes, const std::string& path);

// Creates `path` with `mode` (before the file-creation mask) or cuts an existing file to zero
// length, writes `bytes` and closes it; a failed close is reported (the data may be lost).
Status WriteWholeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Replaces `path` with `bytes` so that a crash or a full disk leaves the old content or the new,
// never a mix: a temporary file beside `path` is written and synced, renamed over `path`, and the
// folder synced. With `like` (the stat of the file being replaced) the new file takes its
// permission bits and, where allowed, its owner (bits of an owner or group that could not be kept
// are dropped, so access never widens); without, it is created with mode 0600 (before
// the process's file-creation mask). `path` itself is replaced, never followed if it is a link.
// Temporary files of earlier replacements of `path` that were interrupted (the process killed)
// are removed first once they are a minute old; one that a live replacement still holds, or may
// be about to lock, is left alone.
Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                             const struct stat* like);

// Follows `path` through symbolic links to the file they finally name, which need not exist.
// Fails only on a loop of links or a link that cannot be read.
Result<std::string> ResolveSymlinks(const std::string& path);

}  // namespace utils
