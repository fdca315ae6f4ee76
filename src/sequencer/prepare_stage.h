// PrepareStage: the threads that prepare single submissions on their way to
// the sequencer.
//
// A submitter admits its request through the quota, hands it to the stage and
// then waits for nothing but its reply: it sleeps once and is woken once, by
// the sequencer's answer. The stage's threads take requests oldest first, run
// the handle's RequestPreparer on each (a signature check) and queue it for
// the sequencer as soon as it is ready. So the checks of many submitters run
// side by side while the sequencer decides the batch before, on a fixed set
// of threads that stay busy while requests wait, instead of hundreds of
// submitting threads taking turns at the checker's permits (each turn a
// sleep and a wake-up). A stage thread is woken only when one is idle.
//
// With one thread fewer than the process has usable cores, the sequencer
// thread keeps a core of its own however many submitters wait.
//
// A preparation that throws leaves the request's precheck empty (the decider
// then does that work itself). A request the sequencer's queue no longer
// takes (the writer has stopped) is refused with "log is not durable: writer
// stopped accepting" and its quota released, as a direct send would be.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sequencer/fairness_quota.h"
#include "sequencer/mpsc_queue.h"
#include "sequencer/sequencer_handle.h"

namespace orvel {

class PrepareStage {
 public:
  // `threads` 0 is one fewer than the process's usable cores (at least one).
  // When no thread can be started the stage prepares on the submitting thread.
  PrepareStage(std::shared_ptr<const RequestPreparer> preparer, MpscSender<SequencerMessage> requests,
               FairnessQuota quota, unsigned threads = 0);
  PrepareStage(const PrepareStage&) = delete;
  PrepareStage& operator=(const PrepareStage&) = delete;
  // Prepares and queues (or refuses) every request still held, then joins.
  ~PrepareStage();

  // Takes an admitted request; it is prepared and queued, or refused, later.
  // Whatever precheck the message carries is replaced.
  void hand_over(SequencerMessage message);

  size_t threads() const { return threads_.size(); }

 private:
  void loop();
  // Prepares one request and queues it, or refuses it when the queue is closed.
  void forward(SequencerMessage message) const;

  const std::shared_ptr<const RequestPreparer> preparer_;
  const MpscSender<SequencerMessage> requests_;
  const FairnessQuota quota_;

  // "prepare stage lock": guards waiting_, idle_ and closing_; a leaf lock.
  std::mutex mu_;
  std::condition_variable wake_;  // a request arrived, or closing
  std::deque<SequencerMessage> waiting_;
  size_t idle_ = 0;  // threads waiting on wake_
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvel
