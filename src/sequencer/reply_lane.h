// ReplyLane: answers the submitters of durable entries from a thread of its
// own, so the sequencer thread goes on deciding while they are woken.
//
// Waking a blocked submitter costs a system call and a reschedule; with
// hundreds of submitters a durable batch of a hundred acceptances took the
// sequencer thread longer to answer than to decide, and every op queued
// behind it waited that long. The sequencer hands each durable batch's
// replies over once the batch has been handed on (after_durable) and its lag
// samples recorded, and moves on; the lane sends them in the order they came,
// a batch's replies all before any of the next batch's, spreading a batch
// with many waiting threads over a ReplyFanout. A reply is therefore never
// sent before its entry is durable and handed on, and batches are answered
// in append order, as before; what changes is only that the sequencer may
// decide further requests while a batch's replies are still going out.
//
//   ReplyLane lane(ReplyFanout::default_helpers());
//   lane.post(replies);   // `replies` is taken; later posts are sent after it
//   lane.stop();          // sends everything posted, then ends the thread
//
// When the lane has nothing in hand and the replies all go to one waiting
// thread (one single submitter, or one submitted batch), the caller sends them
// itself: handing them over would cost a wake-up of the lane's thread and a
// hop for the one reply that matters. The thread is started on the first
// batch it takes; when none can be started the caller sends everything.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sequencer/reply_channel.h"
#include "sequencer/reply_fanout.h"
#include "sequencer/sequencer_request.h"

namespace orvel {

class ReplyLane {
 public:
  struct Outgoing {
    ReplySender<SequencerReply> to;
    SequencerReply reply;
    // Who waits for the reply (SequencerMessage::waiter): the replies of one
    // submitted batch share one waiting thread.
    uint64_t waiter = 0;
  };

  // `helpers`: the fanout's helper threads (ReplyFanout::default_helpers()).
  explicit ReplyLane(size_t helpers);
  ReplyLane(const ReplyLane&) = delete;
  ReplyLane& operator=(const ReplyLane&) = delete;
  // stop().
  ~ReplyLane();

  // Sends every reply of `replies` after everything posted before, in
  // order; `replies` is left empty (with capacity to reuse). Never waits
  // for the sends, except when it makes them itself (see above).
  void post(std::vector<Outgoing>& replies);

  // Returns once everything posted has been sent, and ends the thread; a
  // later post starts a new one.
  void stop();

 private:
  void loop();
  void send_all(std::vector<Outgoing>& replies);
  static bool one_waiter(const std::vector<Outgoing>& replies);
  size_t distinct_waiters(const std::vector<Outgoing>& replies);

  // "reply lane lock": guards queued_, spare_, sending_ and stopping_; a leaf
  // lock (the sends run outside it).
  std::mutex mu_;
  std::condition_variable work_;  // a batch was queued, or stopping
  std::deque<std::vector<Outgoing>> queued_;
  std::vector<std::vector<Outgoing>> spare_;  // sent batches' vectors, for reuse
  bool sending_ = false;                      // the thread is sending a batch
  bool stopping_ = false;

  // Used by whichever thread sends a batch; never by two at once (the caller
  // sends only while the lane's thread has nothing in hand).
  ReplyFanout fanout_;
  std::vector<uint64_t> waiters_;
  std::thread thread_;
};

}  // namespace orvel
