// A marker file that proves a directory beside it is the own work of one run
// (an export's or an import's), and tells a live run from a killed one by a
// lock rather than by a process id, which repeats (pid 1 in every container).
//
// The marker is a regular file whose first bytes name the run (its kind and
// a random token, "orvel-export <token>\n"). It is written and locked
// (flock, exclusive) before it is linked under its name, so it is never seen
// unwritten or unlocked while its run lives; the kernel drops the lock of a
// killed run. A later run that can take the lock knows the marker's run has
// ended; one that cannot leaves everything of it alone.
//
//   Result<UniqueFd, IoError> held = make_locked_marker(dir, dir + "/.x.lock", "orvel-import 0f..\n");
//   std::optional<OpenedMarker> m = open_locked_marker(dir + "/.x.lock");  // m->held: its run lives
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace orvel {

// Makes the marker at `path` (in the directory `parent`) holding `bytes`,
// locked; the lock lasts while the returned descriptor is open. Where the
// file system makes no unnamed files the marker is created under its name and
// locked at once; a kill in that moment leaves an empty file, which proves
// nothing.
Result<UniqueFd, IoError> make_locked_marker(const std::string& parent, const std::string& path,
                                             std::string_view bytes);

// A marker opened with its lock taken (`held` false), or found locked by its
// running owner (`held` true).
struct OpenedMarker {
  UniqueFd fd;
  bool held = false;
};

// Opens the regular file at `path` (no link followed; for writing where it
// may, else for reading) and takes its lock
// without waiting. Nothing when it cannot be opened, or when it was unlinked
// while this took its lock (another run has cleared it).
std::optional<OpenedMarker> open_locked_marker(const std::string& path);

// A run's token is 32 lower-case hex digits, and its marker's file name is
// "{prefix}{token}.lock".
inline constexpr size_t kMarkerTokenDigits = 32;
inline constexpr std::string_view kMarkerLockSuffix = ".lock";

// The token of a marker's file name "{prefix}{token}.lock"; nothing for any
// other name.
std::optional<std::string> marker_file_token(std::string_view file, std::string_view prefix);

// Up to `max` bytes from the start of an open marker.
std::string read_marker_bytes(int fd, size_t max);

// Appends `bytes` to a marker this run holds and flushes it to disk.
Status<IoError> append_to_marker(int fd, std::string_view bytes);

}  // namespace orvel
