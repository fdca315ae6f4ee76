/*
 * Keeps, under one mutex, a map from blob to how its last render ended and when its back-off is
 * over. A view asks backing_off first; ended lengthens the wait and forget drops it.
 */
#include "node/browse/readme_retries.h"

#include <algorithm>

namespace orvel {

ReadmeRetries::ReadmeRetries(Clock clock) : clock_(std::move(clock)) {}

std::optional<ReadmeRenderEnd> ReadmeRetries::backing_off(std::string_view blob) const {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(blob));
  // An expired entry stays in the map, so a further end of the same blob continues its count
  // instead of starting over.
  if (it == entries_.end() || now >= it->second.until) return std::nullopt;
  return it->second.end;
}

void ReadmeRetries::ended(std::string_view blob, ReadmeRenderEnd end) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(blob));
  if (it == entries_.end()) {
    if (entries_.size() >= kReadmeRetryEntries) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.until < b.second.until;
      }));
    }
    it = entries_.emplace(std::string(blob), Entry{}).first;
  }
  Entry& entry = it->second;
  entry.end = end;
  entry.in_a_row = std::min<uint32_t>(entry.in_a_row + 1, 32);
  std::chrono::milliseconds wait = kReadmeRetryFirst;
  // The first end waits 5 s, the second 10 s; the eighth doubles to 640 s and is held to 600 s.
  for (uint32_t i = 1; i < entry.in_a_row && wait < kReadmeRetryLongest; ++i) wait *= 2;
  entry.until = now + std::min(wait, kReadmeRetryLongest);
}

void ReadmeRetries::forget(std::string_view blob) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(blob));
}

size_t ReadmeRetries::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace orvel
