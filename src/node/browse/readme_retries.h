// ReadmeRetries: the READMEs whose last render ended for a reason of the
// moment (it ran out of time, or the system ended it), and when a view may
// render them again.
//
// Such an outcome is not kept with the README (browse_caches.h): a README
// that timed out while the node's cores were loaded must render once the
// load is gone. But a README that times out on an idle node as well would
// then cost a render slot kReadmeRenderTimeLimit on every view, and a pusher
// with a score of them would keep both slots busy for good. So the end is
// remembered by blob for a while: views within the back-off show the plain
// text at once, and the first view after it renders again. The back-off
// starts at kReadmeRetryFirst and doubles with each such end of the same
// blob in a row, up to kReadmeRetryLongest; an outcome that belongs to the
// bytes forgets the blob. Twenty READMEs that always time out then cost at
// most twenty renders every ten minutes, once the back-off has grown.
//
// At most kReadmeRetryEntries blobs are remembered; to make room the one
// whose back-off ends first is forgotten (it would be tried again soonest).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "node/readme/readme_renderer.h"

namespace orvel {

inline constexpr std::chrono::milliseconds kReadmeRetryFirst{5'000};
inline constexpr std::chrono::milliseconds kReadmeRetryLongest{600'000};
inline constexpr size_t kReadmeRetryEntries = 4096;

class ReadmeRetries {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` tells the time; tests pass their own.
  explicit ReadmeRetries(Clock clock = [] { return std::chrono::steady_clock::now(); });
  ReadmeRetries(const ReadmeRetries&) = delete;
  ReadmeRetries& operator=(const ReadmeRetries&) = delete;

  // How the last render of `blob` ended, while its back-off lasts; nothing
  // when a view may render it.
  std::optional<ReadmeRenderEnd> backing_off(std::string_view blob) const;
  // A render of `blob` ended as `end`, an end of the moment.
  void ended(std::string_view blob, ReadmeRenderEnd end);
  // A render of `blob` came to an outcome of its bytes.
  void forget(std::string_view blob);

  size_t size() const;

 private:
  struct Entry {
    ReadmeRenderEnd end = ReadmeRenderEnd::OverTime;
    uint32_t in_a_row = 0;
    std::chrono::steady_clock::time_point until;
  };

  const Clock clock_;
  // "readme retries": guards entries_. A leaf lock.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace orvel
