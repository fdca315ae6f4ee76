// KeysWatcher: the trusted-keys file the run loop re-reads when its
// modification time changes, and the keys in force it last published (the
// file's lines with the accounts' bound keys, keys_in_force). Installed with
// --keys-file only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "oplog/trusted_keys.h"

namespace orvel {

// A modification time in seconds and nanoseconds since 1970.
struct FileModificationTime {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const FileModificationTime&) const = default;
};

// The file's modification time; nothing when the file cannot be examined or
// its time lies before 1970.
std::optional<FileModificationTime> file_modification_time(const std::string& path);

class KeysWatcher {
 public:
  // Records the file's time now, so the first reload happens only after the
  // file changes; an unreadable file records no time.
  explicit KeysWatcher(std::string path);
  KeysWatcher(const KeysWatcher&) = delete;
  KeysWatcher& operator=(const KeysWatcher&) = delete;

  const std::string& path() const { return path_; }
  std::optional<FileModificationTime> last_seen() const;

  // The run loop's check: when the file's time can be read and differs from
  // the one last seen, records the new time first and then runs `reload`,
  // all under "keys mtime lock"; returns whether `reload` ran. A file whose
  // time cannot be read is skipped silently and keeps the time last seen.
  bool reload_if_changed(const std::function<void()>& reload);

  // The file's lines last read whole (at construction, then by the run
  // loop's reloads): a file that does not read keeps them. Run loop only.
  TrustedKeys operator_keys;
  // The accounts' bound keys last put in force and where they came from:
  // whether the accounts changed since is judged by source and generation.
  BoundKeys bound_keys;
  const void* bound_keys_source = nullptr;
  std::optional<uint64_t> bound_keys_generation;

 private:
  const std::string path_;
  mutable std::mutex mtime_mutex_;  // "keys mtime lock": guards seen_, and is held across a reload
  std::optional<FileModificationTime> seen_;
};

}  // namespace orvel
