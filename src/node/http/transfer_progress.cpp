/*
 * Measures a client's progress over a sliding window of accumulated waiting.
 */
#include "node/http/transfer_progress.h"

namespace orvel::http {

void TransferProgress::reset(ProgressFloor floor) {
  floor_ = floor;
  waited_ms_ = 0;
  samples_.clear();
}

bool TransferProgress::note(std::chrono::milliseconds waited, std::uint64_t moved) {
  if (waited.count() > 0) waited_ms_ += waited.count();
  // Keeps the total from falling, so the unsigned subtraction below cannot wrap.
  if (!samples_.empty() && moved < samples_.back().second) moved = samples_.back().second;
  if (!samples_.empty() && samples_.back().first == waited_ms_) {
    samples_.back().second = moved;
  } else {
    samples_.emplace_back(waited_ms_, moved);
  }
  // With a 10 s window and samples at 0, 4 and 12 s, the start is 2 s and the sample at 0 stays as
  // the base.
  const std::int64_t window_start = waited_ms_ - floor_.window.count();
  while (samples_.size() >= 2 && samples_[1].first <= window_start) samples_.pop_front();
  if (samples_.front().first > window_start) return true;  // not a whole window of waiting yet
  return moved - samples_.front().second >= floor_.min_bytes;
}

}  // namespace orvel::http
