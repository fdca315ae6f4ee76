#include "sequencer/sequencer_handle.h"

#include <atomic>
#include <utility>
#include <variant>

#include "common/work_pool.h"

namespace orvel {

namespace {

// Requests a pool thread prepares at a time: about a millisecond of work.
constexpr size_t kPrepareChunk = 16;

// What one request of a batch became before the waiting pass: a text to
// refuse with, or a reply channel to wait on.
using Pending = std::variant<std::string, ReplyReceiver<SequencerReply>>;

// Admits and queues one request.
Pending admit_and_queue(const SequencerHandle& handle, SequencerRequest request, uint64_t waiter) {
  request.precheck = handle.preparer ? handle.preparer->prepare(request) : nullptr;
  auto guard = admit_actor(handle.quota, actor_key_of(request));
  if (!guard) return std::move(guard.error());
  auto [reply_tx, reply_rx] = make_reply_channel<SequencerReply>();
  auto refused = handle.requests.send(
      SequencerMessage{std::move(request), std::move(reply_tx), std::move(*guard), waiter});
  if (refused) {
    // The writer has stopped and closed its queue: nothing will decide this
    // request, so it no longer counts as awaiting a decision.
    release_quota(handle.quota, refused->guard);
    return std::string(kWriterStoppedText);
  }
  return std::move(reply_rx);
}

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
                                   std::string payload, std::optional<Witness> author_sig) {
  Pending pending = admit_and_queue(
      handle, SequencerRequest{std::string(channel), std::move(payload), std::move(author_sig)},
      next_waiter_number());
  return finish(pending);
}

std::vector<SequencerReply> submit_batch_to_sequencer(const SequencerHandle& handle,
                                                      std::vector<SequencerRequest> requests) {
  // Every request is prepared before any is queued, and the admitted ones are
  // queued as one run: the sequencer then takes the batch up in as few of its
  // own batches (and syncs) as it can, instead of a trickle shared with every
  // other submitter that keeps the whole batch waiting for the slowest sync.
  // The preparation (a signature check per request) is spread over the
  // shared work pool, so a large batch waits for it about as long as a small
  // one. A preparation that fails leaves the request's precheck empty: the
  // sequencer then does that work itself.
  if (handle.preparer) {
    const RequestPreparer& preparer = *handle.preparer;
    WorkPool::shared().run(requests.size(), kPrepareChunk, [&](size_t i) {
      try {
        requests[i].precheck = preparer.prepare(requests[i]);
      } catch (...) {
        requests[i].precheck = nullptr;
      }
    });
  } else {
    // Only a preparer's own precheck may reach the decider, which takes it
    // as work already done.
    for (auto& request : requests) request.precheck = nullptr;
  }
  std::vector<Pending> pending;
  pending.reserve(requests.size());
  std::vector<SequencerMessage> messages;
  messages.reserve(requests.size());
  const uint64_t waiter = next_waiter_number();
  std::vector<size_t> queued_at;  // index into `pending` of each message
  queued_at.reserve(requests.size());
  for (auto& request : requests) {
    auto guard = admit_actor(handle.quota, actor_key_of(request));
    if (!guard) {
      pending.emplace_back(std::move(guard.error()));
      continue;
    }
    auto [reply_tx, reply_rx] = make_reply_channel<SequencerReply>();
    queued_at.push_back(pending.size());
    pending.emplace_back(std::move(reply_rx));
    messages.push_back(SequencerMessage{std::move(request), std::move(reply_tx), std::move(*guard), waiter});
  }
  if (!messages.empty() && !handle.requests.send_all(messages)) {
    // The writer has stopped and closed its queue: nothing will decide these
    // requests, so they no longer count as awaiting a decision.
    for (size_t i = 0; i < messages.size(); ++i) {
      release_quota(handle.quota, messages[i].guard);
      pending[queued_at[i]] = std::string(kWriterStoppedText);
    }
  }
  std::vector<SequencerReply> replies;
  replies.reserve(pending.size());
  for (auto& p : pending) replies.push_back(finish(p));
  return replies;
}

}  // namespace orvel
