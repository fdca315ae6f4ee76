// SequencerHandle: what every writer holds to hand an op to the sequencer
// thread and wait for its outcome.
//
// A submitter admits the op's actor through the FairnessQuota, queues one
// SequencerMessage and blocks on its own reply channel. It never waits for
// ever: when the writer has stopped (the request queue is closed, or the
// thread went away without answering) the answer is Refused with
// "log is not durable: writer stopped accepting".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oplog/op_entry.h"
#include "sequencer/fairness_quota.h"
#include "sequencer/mpsc_queue.h"
#include "sequencer/reply_channel.h"
#include "sequencer/sequencer_request.h"

namespace orvel {

// One queued request. Ownership of all of it passes to the sequencer thread.
struct SequencerMessage {
  SequencerRequest request;
  ReplySender<SequencerReply> reply;
  QuotaGuard guard;
  // Who waits for the reply: the requests of one submitted batch share one
  // waiting thread, and so one waiter number (next_waiter_number()).
  uint64_t waiter = 0;
  // The group the request takes its turn in when the sequencer orders a batch
  // fairly. Empty for a single submission, whose group is its own actor
  // (`guard`). Every request of one submitted batch carries the guard of the
  // batch's first admitted request, so the batch is one group: its requests
  // keep their order among themselves, each decided against the state the
  // ones before it left, and take their turns beside other submitters as
  // that first actor's requests would.
  QuotaGuard group;
};

// The identity the sequencer groups a message by in its fair order.
inline const std::string* fairness_group_of(const SequencerMessage& message) {
  return message.group ? message.group.get() : message.guard.get();
}

// A number no other submission of this process has: one per single request,
// one per batch.
uint64_t next_waiter_number();

// Runs for each request before the request is admitted and queued, never on
// the sequencer thread, so that work that needs nothing but the request's
// bytes runs in parallel across submitters instead of on the one sequencer
// thread. Must be safe to call from any number of threads at once.
class RequestPreparer {
 public:
  // What a single submission goes on to once prepared: admission, queueing,
  // or the refusal its submitter is sent. Runs once; never throws.
  using Then = std::function<void(SequencerRequest)>;

  virtual ~RequestPreparer() = default;
  // On the calling thread.
  virtual std::shared_ptr<const RequestPrecheck> prepare(const SequencerRequest& request) const = 0;
  // Sets request.precheck to prepare(request) and hands the request to
  // `then`, on the calling thread or, when the preparer would otherwise make
  // it wait for its turn, later on another thread, in the order the requests
  // came. The submitter then only waits for its reply. While `idle()` is
  // true the calling thread has nothing else to do (its reply is not in),
  // and a preparer may use it meanwhile for other submitters' requests.
  // This default does everything here and lends nothing.
  virtual void prepare_then(SequencerRequest request, Then then, const std::function<bool()>& idle) const {
    (void)idle;
    request.precheck = prepare(request);
    then(std::move(request));
  }
};

struct SequencerHandle {
  // Sending end of the request queue: unbounded, FIFO per producer, the
  // sequencer thread its only consumer.
  MpscSender<SequencerMessage> requests;
  // Set by the sequencer thread when the log stopped being durable (or the
  // writer died); never cleared. The run loop exits with status 75 on it.
  std::shared_ptr<std::atomic<bool>> stopped;
  FairnessQuota quota;
  // The decider's preparer; none leaves every request's precheck empty.
  std::shared_ptr<const RequestPreparer> preparer = nullptr;
};

// Decides one request. Takes ownership of `payload` and `author_sig`. The
// preparer, when the handle has one, runs first (prepare_then), then the
// request is admitted and queued, and the caller waits for its reply.
// `unseen_reviews` and `relying_party`: as SequencerRequest's.
SequencerReply submit_to_sequencer(const SequencerHandle& handle, std::string_view channel,
                                   std::string payload, std::optional<Witness> author_sig,
                                   std::shared_ptr<const std::set<std::string, std::less<>>> unseen_reviews = nullptr,
                                   std::shared_ptr<const RelyingParty> relying_party = nullptr);

// Decides every request, one reply per request in input order. Every admitted
// request is queued before the first reply is awaited, so the sequencer can
// take them up together; a quota refusal affects that member alone.
// `prechecks`, when given, receives each request's precheck in input order
// (empty where there was none), for a caller that reuses what it found.
std::vector<SequencerReply> submit_batch_to_sequencer(
    const SequencerHandle& handle, std::vector<SequencerRequest> requests,
    std::vector<std::shared_ptr<const RequestPrecheck>>* prechecks = nullptr);

}  // namespace orvel
