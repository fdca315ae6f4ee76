#include "sequencer/sequencer_handle.h"

#include <atomic>
#include <utility>
#include <variant>

#include "common/work_pool.h"

namespace orvel {

namespace {

// Requests a pool thread prepares at a time: about a millisecond of work.
constexpr size_t kPrepareChunk = 16;

// What one request became before the waiting pass: a text to refuse with, or
// a reply channel to wait on.
using Pending = std::variant<std::string, ReplyReceiver<SequencerReply>>;

// Only a preparer's own precheck may reach the decider, which takes it as
// work already done: whatever a caller put there is replaced.
void prepare(const SequencerHandle& handle, SequencerRequest& request) {
  request.precheck = handle.preparer ? handle.preparer->prepare(request) : nullptr;
}

// An admitted request, ready to queue, and the channel its reply comes back on.
struct Admitted {
  SequencerMessage message;
  ReplyReceiver<SequencerReply> reply;
};

// Admits a prepared request through the quota; the quota's refusal otherwise.
Result<Admitted, std::string> admit(const SequencerHandle& handle, SequencerRequest request, uint64_t waiter) {
  auto guard = admit_actor(handle.quota, actor_key_of(request));
  if (!guard) return Err(std::move(guard.error()));
  auto [reply_tx, reply_rx] = make_reply_channel<SequencerReply>();
  return Admitted{SequencerMessage{std::move(request), std::move(reply_tx), std::move(*guard), waiter, QuotaGuard{}},
                  std::move(reply_rx)};
}

// A message the closed queue handed back: the writer has stopped, nothing
// will decide the request, so it no longer counts as awaiting a decision.
std::string unqueued(const SequencerHandle& handle, const SequencerMessage& message) {
  release_quota(handle.quota, message.guard);
  return std::string(kWriterStoppedText);
}

// A single submission between its submitter, which waits for the reply, and
// whichever thread finishes preparing it. It lives on the submitter's stack
// until the reply arrives, and the reply can arrive only once pass_on has
// queued the request or sent the refusal, its last touch of this object.
struct Handoff {
  const SequencerHandle* handle;
  uint64_t waiter;
  ReplySender<SequencerReply> reply;

  // Admits and queues the prepared request, or answers with the quota's
  // refusal, or with the writer's when the queue is closed. Should anything
  // here throw, the reply channel closes with the sender and the submitter
  // hears the writer-stopped refusal: nothing was queued.
  void pass_on(SequencerRequest prepared) {
    const SequencerHandle& h = *handle;
    ReplySender<SequencerReply> tx = std::move(reply);
    auto guard = admit_actor(h.quota, actor_key_of(prepared));
    if (!guard) {
      tx.send(SequencerReply::refused(std::move(guard.error())));
      return;
    }
    auto back = h.requests.send(SequencerMessage{std::move(prepared), std::move(tx), std::move(*guard), waiter, QuotaGuard{}});
    if (back) back->reply.send(SequencerReply::refused(unqueued(h, *back)));
  }
};

SequencerReply await_reply(ReplyReceiver<SequencerReply>& rx) {
  auto reply = rx.wait();
  // The thread went away without answering: it will never answer.
  if (!reply) return SequencerReply::refused(std::string(kWriterStoppedText));
  return std::move(*reply);
}

SequencerReply finish(Pending& pending) {
  if (auto* text = std::get_if<std::string>(&pending)) return SequencerReply::refused(std::move(*text));
  return await_reply(std::get<ReplyReceiver<SequencerReply>>(pending));
}

}  // namespace

uint64_t next_waiter_number() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

SequencerReply submit_to_sequencer(const SequencerHandle& handle, std::string_view channel,
                                   std::string payload, std::optional<Witness> author_sig,
                                   std::shared_ptr<const std::set<std::string, std::less<>>> unseen_reviews,
                                   std::shared_ptr<const RelyingParty> relying_party) {
  SequencerRequest request{std::string(channel), std::move(payload), std::move(author_sig), std::move(relying_party)};
  request.unseen_reviews = std::move(unseen_reviews);
  auto channel_ends = make_reply_channel<SequencerReply>();
  ReplyReceiver<SequencerReply>& reply_rx = channel_ends.second;
  Handoff handoff{&handle, next_waiter_number(), std::move(channel_ends.first)};
  auto then = [h = &handoff](SequencerRequest prepared) { h->pass_on(std::move(prepared)); };
  if (handle.preparer) {
    handle.preparer->prepare_then(std::move(request), then, [&reply_rx] { return !reply_rx.ready(); });
  } else {
    prepare(handle, request);
    then(std::move(request));
  }
  return await_reply(reply_rx);
}

std::vector<SequencerReply> submit_batch_to_sequencer(const SequencerHandle& handle,
                                                      std::vector<SequencerRequest> requests,
                                                      std::vector<std::shared_ptr<const RequestPrecheck>>* prechecks) {
  // Every request is prepared before any is queued, and the admitted ones are
  // queued as one run: the sequencer then takes the batch up in as few of its
  // own batches (and syncs) as it can, instead of a trickle shared with every
  // other submitter that keeps the whole batch waiting for the slowest sync.
  // The preparation (a signature check per request) is spread over the
  // shared work pool, so a large batch waits for it about as long as a small
  // one. A preparation that fails leaves the request's precheck empty: the
  // sequencer then does that work itself.
  WorkPool::shared().run(requests.size(), kPrepareChunk, [&](size_t i) {
    try {
      prepare(handle, requests[i]);
    } catch (...) {
      requests[i].precheck = nullptr;
    }
  });
  if (prechecks) {
    prechecks->clear();
    prechecks->reserve(requests.size());
    for (const SequencerRequest& r : requests) prechecks->push_back(r.precheck);
  }
  std::vector<Pending> pending;
  pending.reserve(requests.size());
  std::vector<SequencerMessage> messages;
  messages.reserve(requests.size());
  const uint64_t waiter = next_waiter_number();
  std::vector<size_t> queued_at;  // index into `pending` of each message
  queued_at.reserve(requests.size());
  // The batch is decided in its own order: one fairness group for all of it.
  QuotaGuard group;
  for (auto& request : requests) {
    Result<Admitted, std::string> admitted = admit(handle, std::move(request), waiter);
    if (!admitted) {
      pending.emplace_back(std::move(admitted.error()));
      continue;
    }
    if (!group) group = admitted->message.guard;
    admitted->message.group = group;
    queued_at.push_back(pending.size());
    pending.emplace_back(std::move(admitted->reply));
    messages.push_back(std::move(admitted->message));
  }
  if (!messages.empty() && !handle.requests.send_all(messages)) {
    for (size_t i = 0; i < messages.size(); ++i) pending[queued_at[i]] = unqueued(handle, messages[i]);
  }
  std::vector<SequencerReply> replies;
  replies.reserve(pending.size());
  for (auto& p : pending) replies.push_back(finish(p));
  return replies;
}

}  // namespace orvel
