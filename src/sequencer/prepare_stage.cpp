/*
 * Requests enter through hand_over(), wait in waiting_ until a loop() thread takes the oldest, and
 * leave through forward(), which fills in the precheck and sends them on. The mutex covers the
 * queue and its counters but not the preparation itself. With several threads, requests can
 * therefore reach the sequencer in a different order than they were handed over.
 */
#include "sequencer/prepare_stage.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "common/usable_cores.h"
#include "sequencer/sequencer_request.h"

namespace orvel {

PrepareStage::PrepareStage(std::shared_ptr<const RequestPreparer> preparer, MpscSender<SequencerMessage> requests,
                           FairnessQuota quota, unsigned threads)
    : preparer_(std::move(preparer)), requests_(std::move(requests)), quota_(std::move(quota)) {
  // The floor of 2 keeps the subtraction from giving zero: one core gives one thread, eight give
  // seven.
  const unsigned wanted = threads != 0 ? threads : std::max(2u, usable_cores()) - 1;
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      break;  // fewer threads; with none, hand_over prepares in place
    }
  }
}

PrepareStage::~PrepareStage() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  // The threads drain the queue before they end; this is for a stage that
  // never had one.
  while (!waiting_.empty()) {
    SequencerMessage message = std::move(waiting_.front());
    waiting_.pop_front();
    forward(std::move(message));
  }
}

void PrepareStage::hand_over(SequencerMessage message) {
  if (threads_.empty()) {
    forward(std::move(message));
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(message));
    // Read under the same lock as the push: a thread not counted idle here checks waiting_ again
    // before it sleeps, so skipping the wake-up strands nothing.
    wake = idle_ > 0;
  }
  if (wake) wake_.notify_one();
}

void PrepareStage::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (waiting_.empty()) {
      // Tested only when the queue is empty, so closing still drains it.
      if (closing_) return;
      ++idle_;
      wake_.wait(lock, [&] { return !waiting_.empty() || closing_; });
      --idle_;
      continue;
    }
    SequencerMessage message = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    forward(std::move(message));
    lock.lock();
  }
}

void PrepareStage::forward(SequencerMessage message) const {
  SequencerRequest& request = message.request;
  try {
    request.precheck = preparer_ ? preparer_->prepare(request) : nullptr;
  } catch (...) {
    request.precheck = nullptr;
  }
  // A refused send hands the whole message back, so its guard and reply are still usable here.
  if (auto back = requests_.send(std::move(message))) {
    // The writer has stopped: nothing will decide the request.
    release_quota(quota_, back->guard);
    back->reply.send(SequencerReply::refused(std::string(kWriterStoppedText)));
  }
}

}  // namespace orvel
