#include "sequencer/sequencer_handle.h"

#include <utility>
#include <variant>

namespace orvel {

namespace {

// What one request of a batch became before the waiting pass: a text to
// refuse with, or a reply channel to wait on.
using Pending = std::variant<std::string, ReplyReceiver<SequencerReply>>;

// Admits and queues one request.
Pending admit_and_queue(const SequencerHandle& handle, SequencerRequest request) {
  request.precheck = handle.preparer ? handle.preparer->prepare(request) : nullptr;
  auto guard = admit_actor(handle.quota, actor_key_of(request));
  if (!guard) return std::move(guard.error());
  auto [reply_tx, reply_rx] = make_reply_channel<SequencerReply>();
  auto refused = handle.requests.send(
      SequencerMessage{std::move(request), std::move(reply_tx), std::move(*guard)});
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

SequencerReply submit_to_sequencer(const SequencerHandle& handle, std::string_view channel,
                                   std::string payload, std::optional<Witness> author_sig) {
  Pending pending = admit_and_queue(
      handle, SequencerRequest{std::string(channel), std::move(payload), std::move(author_sig)});
  return finish(pending);
}

std::vector<SequencerReply> submit_batch_to_sequencer(const SequencerHandle& handle,
                                                      std::vector<SequencerRequest> requests) {
  std::vector<Pending> pending;
  pending.reserve(requests.size());
  for (auto& request : requests) pending.push_back(admit_and_queue(handle, std::move(request)));
  std::vector<SequencerReply> replies;
  replies.reserve(pending.size());
  for (auto& p : pending) replies.push_back(finish(p));
  return replies;
}

}  // namespace orvel
