/*
 * Signs queue ops with the node key, submits them to the sequencer and moves a branch first in the
 * log and then in git. The signing context shares the window and key through pointers and is
 * copied into the closures, which look up the newest entry when called, not when made.
 * RefLander::land builds and signs its own SetRef with such a scope source and carries the tip
 * from one landing to the next without a lock, so landings through one lander must not overlap.
 */
#include "node/mergequeue/queue_wiring.h"

#include "node/platform/node_ops.h"
#include "queue/queue_git.h"
#include "sequencer/sequencer_handle.h"
#include "view/op_encode.h"

namespace orvel {

QueueSigningContext queue_signing_context(const PlatformState& platform) {
  return QueueSigningContext{platform.node_id(), platform.cells.window, platform.node_key};
}

OpScope queue_op_scope(const QueueSigningContext& context) {
  OpScope scope;
  scope.node = context.node_id;
  {
    std::lock_guard<std::mutex> hold(context.window->mutex);
    scope.head = context.window->window.newest_hash();
  }
  return scope;
}

QueueScopeSource queue_scope_source(QueueSigningContext context) {
  return [context = std::move(context)] { return queue_op_scope(context); };
}

SignedQueueOp sign_queue_op(const QueueSigningContext& context, const std::string& channel, const ViewOp& op) {
  ViewOp scoped = op;
  // The scope has to be in place before encoding, because the signature covers the encoded bytes
  // and a later change would not reach them.
  scoped.scope = queue_op_scope(context);
  std::string payload = encode_view_op(scoped);
  Witness author = sign_payload(*context.key, channel, payload);
  return SignedQueueOp{std::move(payload), std::move(author)};
}

std::shared_ptr<const QueueSigner> make_queue_signer(QueueSigningContext context) {
  return std::make_shared<const QueueSigner>(
      [context = std::move(context)](const std::string& channel, const ViewOp& op) {
        return sign_queue_op(context, channel, op);
      });
}

Result<QueueLanding, std::string> SequencerSubmitter::submit(const std::string& channel, std::string payload,
                                                             std::optional<Witness> author) {
  SequencerReply reply = submit_to_sequencer(*handle_, channel, std::move(payload), std::move(author));
  if (const auto* landed = reply.as_accepted()) return QueueLanding{landed->seq, landed->hash};
  // Anything not accepted is read as refused without a check, so a reply must be one of the two.
  return Err(reply.as_refused()->text);
}

LandOutcome RefLander::land(QueueSubmitter& sequencer, const QueueEntry&, const ContentHash& state,
                            const std::string& state_text) {
  ViewOp op;
  op.format_version = 1;
  op.kind = op::SetRef{target_ref_, state, last_tip_};
  op.scope = scope_();
  std::string payload = encode_view_op(op);
  Witness author = sign_payload(*key_, std::string(kQueueChannel), payload);
  // In flight from before the view may take it until git has followed.
  LandingsInFlight::Hold in_flight;
  if (landings_) in_flight = landings_->hold({target_ref_});
  Result<QueueLanding, std::string> landed = sequencer.submit(std::string(kQueueChannel), std::move(payload),
                                                              std::move(author));
  // Leaving here keeps last_tip_ unchanged, so a later landing still names the tip this lander
  // last knew.
  if (!landed) return LandOutcome::refused(std::move(landed.error()));

  const std::optional<ContentHash> prev = std::move(last_tip_);
  // The tip advances before git is tried, since the log has already taken the landing. From tip A,
  // landing B and then C sends prev A and then prev B, even when git failed to move to B.
  last_tip_ = state;
  // The log moved the branch; git follows, compare-and-set on the same prev.
  const std::string ref = "refs/heads/" + branch_;
  std::vector<std::string> args = {"update-ref", "-m", "orvel queue landing", "--no-deref", ref, state_text};
  std::string prev_text = prev ? git_oid_hex(*prev).value_or("") : "";
  if (prev) args.push_back(prev_text);
  Result<std::string, std::string> moved = run_plain_git(repository_, args);
  if (!moved) {
    return LandOutcome::landed_stalled("landed " + state_text + " in the log, but git did not move " + ref +
                                       (prev ? " from " + prev_text : std::string()) + ": " + moved.error());
  }
  return LandOutcome::landed();
}

}  // namespace orvel
