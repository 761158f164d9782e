#pragma once
// The file operations of the config store: whole-file reads, crash-safe replacement of a file
// and symbolic-link resolution. Errors carry the system's text and errno
// ("open /x/y: Permission denied"). No state; safe from any thread, though two writers of one
// path at once leave whichever renamed last.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "utils/result.h"

namespace config {

// The whole content of `path`. A missing file gives an error whose sys_errno is ENOENT.
utils::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `bytes` so that a crash or a full disk leaves the old content or the new,
// never a mix: a temporary file beside `path` is written and synced, renamed over `path`, and the
// folder synced. With `like` (the stat of the file being replaced) the new file takes its
// permission bits and, where allowed, its owner; without, it is created with mode 0600 (before
// the process's file-creation mask). `path` itself is replaced, never followed if it is a link.
utils::Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                                    const struct stat* like);

// Follows `path` through symbolic links to the file they finally name, which need not exist.
// Fails only on a loop of links or a link that cannot be read.
utils::Result<std::string> ResolveSymlinks(const std::string& path);

}  // namespace config
