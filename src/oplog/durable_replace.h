// Durable replacement of small files that must never be seen half-written and
// must survive a crash once written (node.key, node.fingerprint, the
// trusted-keys file, the contact line).
//
// The content goes into a new temporary sibling of the target, named
//   .<file name>.tmp-<pid>-<nanoseconds since the epoch>
// (beside node.key: ".node.key.tmp-4242-1700000000123456789"), which is
// fsynced, renamed over the target in one step, and then the directory is
// fsynced. The target is either untouched (a failure before the rename) or
// holds the whole new content; a failure removes the temporary file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

// Replaces `target` with `content`; the file gets the mode a new file gets
// from the process umask (0666 before it). Missing parent directories are
// created. Path errors are InvalidInput: "atomic write path has no parent",
// "atomic write path has no file name".
Status<IoError> durable_replace(const std::string& target, std::string_view content,
                                FileSystem& fs = real_file_system());

// The same, for a 32-byte secret: the target ends with mode 0600 whatever the umask.
Status<IoError> durable_replace_secret(const std::string& target, std::span<const uint8_t, 32> secret,
                                       FileSystem& fs = real_file_system());

// The same for any content that only the node's user may read (the
// trusted-keys file as redemption rewrites it): the temporary file is created
// with mode 0600, so the target ends with it.
Status<IoError> durable_replace_private(const std::string& target, std::string_view content,
                                        FileSystem& fs = real_file_system());

// Creates a new file (anything at the path is an error) for writing with mode
// exactly 0600: asked for at creation and set again on the open descriptor so
// the umask cannot change it. When that mode change fails the descriptor is
// closed and the error returned; the created file stays.
Result<FileHandle, IoError> create_secret_file(const std::string& path, FileSystem& fs = real_file_system());

// Opens the path read-only (a directory works too), fsyncs it and closes it.
Status<IoError> fsync_path(const std::string& path, FileSystem& fs = real_file_system());

}  // namespace orvel
