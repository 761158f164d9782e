#pragma once
// Whole-file reads and writes with the system's interruptions handled (EINTR), crash-safe
// replacement of a file and symbolic-link resolution: the one home of these loops for every
// library. Errors carry the system's text and errno ("open /x/y: Permission denied"). No state;
// safe from any thread, though two writers of one path at once leave whichever renamed last.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// The whole content of `path`. A missing file gives an error whose sys_errno is ENOENT.
Result<std::string> ReadWholeFile(const std::string& path);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes. `path` names the file in
// the error.
Status WriteAll(int fd, std::string_view bytes, const std::string& path);

// Creates `path` with `mode` (before the file-creation mask) or cuts an existing file to zero
// length, writes `bytes` and closes it; a failed close is reported (the data may be lost).
Status WriteWholeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Replaces `path` with `bytes` so that a crash or a full disk leaves the old content or the new,
// never a mix: a temporary file beside `path` is written and synced, renamed over `path`, and the
// folder synced. With `like` (the stat of the file being replaced) the new file takes its
// permission bits and, where allowed, its owner; without, it is created with mode 0600 (before
// the process's file-creation mask). `path` itself is replaced, never followed if it is a link.
Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                             const struct stat* like);

// Follows `path` through symbolic links to the file they finally name, which need not exist.
// Fails only on a loop of links or a link that cannot be read.
Result<std::string> ResolveSymlinks(const std::string& path);

}  // namespace utils
