// Reading a file git keeps in a repository (packed-refs, a loose ref) into
// the node's memory, safely whatever lies at its name.
//
// Anyone may change these files under the node: git rewrites them by rename,
// but an operator's `cp backup packed-refs`, `rsync --inplace` or an editor
// truncates and writes them in place, and a repository can hold a FIFO or a
// device where a file belongs. So the file is never mapped (a mapping of a
// file truncated meanwhile faults the whole process) and never opened in a
// way that can wait for a writer:
//
//   - it is opened with O_NOFOLLOW | O_NONBLOCK (a FIFO opens at once
//     instead of waiting for a writer) and must then be a regular file;
//   - it is read whole with plain reads, and its identity (inode, size,
//     modification and change times) is compared before and after: a file
//     that changed while it was read is read again, a few times, and then
//     given up on with an error naming it.
//
//   read_git_file(repo + "/packed-refs")  -> the bytes; nothing when absent;
//                                            Err("<path> is not a regular file")
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace orvel {

// How many times a file that changes while it is read is read before the
// read gives up.
inline constexpr int kGitFileReadAttempts = 4;

// The file's bytes; nothing when no file has the name; an error text naming
// the file when it is no regular file (a symbolic link included), cannot be
// read, or changed during every attempt. `after_open`, for tests, is called
// with the attempt (0, 1, ...) once the file is open and before it is read.
// "<path>: <the system's text for err>": the text of a failed call on one of
// git's files.
std::string git_file_error(const std::string& path, int err);

Result<std::optional<std::string>, std::string> read_git_file(
    const std::string& path, const std::function<void(int attempt)>& after_open = {});

}  // namespace orvel
