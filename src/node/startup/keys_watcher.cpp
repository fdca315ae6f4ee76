/*
 * Tells whether a file has changed by comparing its modification time with the one last seen, and
 * runs the caller's reload when they differ.
 */
#include "node/startup/keys_watcher.h"

#include <sys/stat.h>

namespace orvel {

std::optional<FileModificationTime> file_modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return FileModificationTime{static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// The time is taken before the file is parsed, so a write between the two shows as a change at the
// next check.
KeysWatcher::KeysWatcher(std::string path) : path_(std::move(path)), seen_(file_modification_time(path_)) {
  if (Result<TrustedKeys, IoError> keys = parse_trusted_keys(path_)) operator_keys = std::move(*keys);
}

std::optional<FileModificationTime> KeysWatcher::last_seen() const {
  std::lock_guard<std::mutex> hold(mtime_mutex_);
  return seen_;
}

bool KeysWatcher::reload_if_changed(const std::function<void()>& reload) {
  std::optional<FileModificationTime> now = file_modification_time(path_);
  if (!now) return false;
  std::lock_guard<std::mutex> hold(mtime_mutex_);
  // Any difference counts, so a file put back with an older time reloads too.
  if (seen_ == now) return false;
  seen_ = now;
  reload();
  return true;
}

}  // namespace orvel
