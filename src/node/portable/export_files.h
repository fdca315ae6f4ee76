// Files and paths of the offline modes (export, verify-export, import).
//
// Paths reach messages in two forms:
//   plain:   the path's text, bytes that are not UTF-8 replaced by U+FFFD
//            (/srv/exports/2024)
//   quoted:  a string literal with quotes, backslashes and control characters
//            escaped ("/srv/exp\"x")
// I/O errors are shown as the system's text ("No such file or directory (os error 2)").
//
// A file name is a secret when it is exactly "auth" or ends in ".key" or
// ".pem"; names shorter than four bytes never are. An export must carry none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blake3.h"
#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"
#include "oplog/log_scan_settings.h"

namespace orvel {

std::string plain_path(std::string_view path);
std::string quoted_path(std::string_view path);

// The directory part of a path: "." when it has no '/', "/" for a file in the root.
std::string parent_of(const std::string& path);

// "copy {from} to {to}: {error}", the text of a failed copy.
std::string copy_failure(const std::string& from, const std::string& to, const IoError& e);

// `dir` and `name` joined with one '/' (none added when `dir` is empty or ends in '/').
std::string join_path(std::string_view dir, std::string_view name);

// stat(2) following symbolic links.
bool is_regular_file(const std::string& path);
// Whether anything is at the path, following symbolic links (a dangling link counts as nothing).
bool path_exists(const std::string& path);

bool is_secret_file_name(std::string_view name);

// Every entry below `dir`, at any depth, that is not itself a directory, as
// the full path (`dir` joined with the relative path). Entry kinds are read
// without following links, so a symbolic link is listed and never entered.
// The order follows the walk. Failures: "read {}: {}" (the directory quoted,
// the I/O error) and "stat: {}".
Result<std::vector<std::string>, std::string> list_export_files(const std::string& dir);

// What a copy wrote: its length and the BLAKE3 digest of exactly those bytes.
struct CopiedBytes {
  uint64_t bytes = 0;
  std::array<uint8_t, Blake3::kOutLen> digest{};
  bool operator==(const CopiedBytes&) const = default;
};

// Copies `from` to a new file `to` (created with O_EXCL, mode 0666 before the
// umask) and syncs it. At most `limit` bytes are copied when given; a source
// shorter than the limit is an UnexpectedEof error. On failure the partly
// written destination is removed.
Result<CopiedBytes, IoError> copy_new_file(FileSystem& fs, const std::string& from, const std::string& to,
                                           std::optional<uint64_t> limit = std::nullopt);

// The length and BLAKE3 digest of a whole file.
Result<CopiedBytes, IoError> hash_file(FileSystem& fs, const std::string& path);

// Opens the directory and fsyncs it, so entries created in it are durable.
Status<IoError> sync_directory(FileSystem& fs, const std::string& dir);

// fsyncs every file and directory below `dir`, and `dir` itself (links are not followed).
Status<IoError> sync_tree(FileSystem& fs, const std::string& dir);

// Files of an export as verify-export and import read them. Each is opened
// below the export directory one component at a time without following a
// symbolic link (the export directory itself is the operator's path and may
// be one), and without waiting on a FIFO; it must be a regular file no larger
// than its bound. What is read then comes from that descriptor, so no later
// change of the name reaches the reader.
inline constexpr uint64_t kManifestMaxBytes = uint64_t{64} << 20;
inline constexpr uint64_t kFingerprintMaxBytes = 4096;
// refs.snapshot holds one attestation, which is the payload of one log record.
inline constexpr uint64_t kRefSnapshotMaxBytes = kMaxLogLineBytes;
inline constexpr uint64_t kNoSizeBound = UINT64_MAX;

struct ExportFile {
  FileHandle file;
  uint64_t size = 0;
};

// Why an export file could not be opened. `missing`: nothing is at the name
// (`text` is the I/O error). Otherwise `text` is the whole message:
//   "{} is a symbolic link, not a regular file: an export holds only plain files and directories; export the node again"
//   "{} is a FIFO, not a regular file: ..."          (also: a directory, a socket, a device)
//   "{} is a file, not a directory: ..."             (a component on the way; a link likewise)
//   "{} is {} bytes, more than the {} bytes an export allows for it; export the node again"
//   "open {}: {}"                                    (any other I/O error)
// The paths are `shown_dir` joined with the relative path.
struct ExportFileFault {
  bool missing = false;
  const char* kind = nullptr;  // what stands there instead of a regular file ("a directory", ...)
  std::string text;
};

Result<ExportFile, ExportFileFault> open_export_file(FileSystem& fs, const std::string& export_dir,
                                                     const std::string& shown_dir, std::string_view relative,
                                                     uint64_t max_bytes = kNoSizeBound);

// Copies everything from the descriptor's position into a new file `to`
// (O_EXCL, `mode` before the umask), synced; at most `max_bytes`, more is an
// InvalidData error. A failure removes the partly written file.
Result<CopiedBytes, IoError> copy_fd_to_new_file(FileSystem& fs, int from_fd, const std::string& to, mode_t mode,
                                                 uint64_t max_bytes = kNoSizeBound);

}  // namespace orvel
