/*
 * run() publishes one job in send_, count_ and next_, wakes the helpers it wants and works through
 * the indices beside them until busy_ reaches zero. Sends may overlap and finish out of index
 * order. The job fields exist once per object, so calls to run() must not overlap.
 */
#include "sequencer/reply_fanout.h"

#include <algorithm>
#include <system_error>

#include "common/result.h"
#include "common/usable_cores.h"

namespace orvel {

ReplyFanout::ReplyFanout(size_t helpers) {
  try {
    for (size_t i = 0; i < helpers; ++i) slots_.push_back(std::make_unique<Slot>());
    // Started only after slots_ is complete, since each helper indexes that vector at once.
    for (size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this, i] { helper_loop(i); });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

ReplyFanout::~ReplyFanout() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  for (const auto& slot : slots_) slot->work.notify_one();
  for (std::thread& t : helpers_) t.join();
}

size_t ReplyFanout::default_helpers() {
  const unsigned cores = usable_cores();
  return cores <= 2 ? 0 : std::min<size_t>(7, cores - 1);
}

// Takes indices in small chunks until the job is exhausted.
void ReplyFanout::drain() {
  constexpr size_t kChunk = 8;
  while (true) {
    // Each fetch_add claims a distinct range; with count_ 20 the chunks are 0-7, 8-15 and 16-19.
    size_t start = next_.fetch_add(kChunk, std::memory_order_relaxed);
    if (start >= count_) return;
    size_t end = std::min(count_, start + kChunk);
    for (size_t i = start; i < end; ++i) (*send_)(i);
  }
}

void ReplyFanout::helper_loop(size_t index) {
  Slot& slot = *slots_[index];
  uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(mu_);
      slot.work.wait(lock, [&] { return stopping_ || slot.assigned != seen; });
      if (stopping_) return;
      seen = slot.assigned;
    }
    drain();
    {
      std::lock_guard lock(mu_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

void ReplyFanout::run(size_t n, const std::function<void(size_t)>& send) {
  // The writer's share is the first kMinParallel sends; each helper adds one.
  const size_t wanted = n < kMinParallel ? 0 : std::min(helpers_.size(), n / kMinParallel - 1);
  // 100 sends give 100 / 32 - 1 = 2 helpers; 32 to 63 give none.
  if (wanted == 0) {
    for (size_t i = 0; i < n; ++i) send(i);
    return;
  }
  // Written without the lock: no helper is busy now, and those chosen read the job only after
  // seeing their new generation under mu_.
  send_ = &send;
  count_ = n;
  next_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    busy_ = wanted;
    ++generation_;
    for (size_t i = 0; i < wanted; ++i) slots_[i]->assigned = generation_;
  }
  for (size_t i = 0; i < wanted; ++i) slots_[i]->work.notify_one();
  drain();
  std::unique_lock lock(mu_);
  // Helpers call through send_, so the caller's function must outlive their last send.
  done_.wait(lock, [&] { return busy_ == 0; });
  send_ = nullptr;
}

}  // namespace orvel
