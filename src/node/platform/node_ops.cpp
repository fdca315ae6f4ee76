/*
 * Turns op kinds into signed sequencer requests and the replies into a landed entry or a refusal
 * text. A single op goes through sequence_node_op, which encodes, signs and waits. Ops of a push
 * go through sequence_push_group, which cuts them into rounds for sequence_push_ops, where a round
 * is signed in parallel and submitted as one batch. Channel and provenance both derive from
 * push_is_certified, so the two agree for a given push.
 */
#include "node/platform/node_ops.h"

#include <mutex>

#include "common/crash_point.h"
#include "common/work_pool.h"
#include "oplog/signatures.h"
#include "sequencer/sequencer_handle.h"
#include "view/op_encode.h"

namespace orvel {

OpScope current_op_scope(const PlatformState& platform) {
  OpScope scope;
  scope.node = platform.node_id();
  {
    // Held only for this read, so other entries may land before the op is decided; the head is the
    // newest at building time, not at landing.
    std::lock_guard<std::mutex> hold(platform.cells.window->mutex);
    scope.head = platform.cells.window->window.newest_hash();
  }
  return scope;
}

ViewOp node_view_op(OpKind kind, std::optional<OpScope> scope, std::optional<OpProvenance> provenance) {
  ViewOp op;
  op.format_version = 1;
  op.kind = std::move(kind);
  op.scope = std::move(scope);
  op.provenance = provenance;
  return op;
}

Result<LandedOp, std::string> sequence_node_op(const PlatformState& platform, std::string_view channel,
                                              const ViewOp& op) {
  // Encoded once: the signature covers exactly these bytes, so signing must come before the
  // payload is moved into the request.
  std::string payload = encode_view_op(op);
  Witness witness = sign_payload(*platform.node_key, channel, payload);
  SequencerReply reply = submit_to_sequencer(*platform.handle, channel, std::move(payload), std::move(witness));
  if (const auto* landed = reply.as_accepted()) return LandedOp{landed->seq, landed->hash};
  return Err(reply.as_refused()->text);
}

// With status "G" but an empty signer, the push counts as uncertified: channel git/{user},
// provenance PushTransport.
bool push_is_certified(const PushOrigin& origin) { return origin.cert_status == "G" && !origin.signer.empty(); }

std::string push_channel(const PushOrigin& origin) {
  return push_is_certified(origin) ? "key/" + origin.signer : "git/" + origin.user;
}

OpProvenance push_provenance(const PushOrigin& origin) {
  return push_is_certified(origin) ? OpProvenance::PushCertified : OpProvenance::PushTransport;
}

Result<LandedOp, std::string> sequence_push_op(const PlatformState& platform, OpKind kind,
                                              const PushOrigin& origin) {
  ViewOp op = node_view_op(std::move(kind), current_op_scope(platform), push_provenance(origin));
  return sequence_node_op(platform, push_channel(origin), op);
}

std::vector<Result<LandedOp, std::string>> sequence_push_ops(const PlatformState& platform, std::vector<OpKind> kinds,
                                                            const PushOrigin& origin) {
  const OpScope scope = current_op_scope(platform);
  const std::string channel = push_channel(origin);
  const OpProvenance provenance = push_provenance(origin);
  // Sized up front so that task i writes slot i alone; the tasks need no lock and the requests
  // keep the order of the kinds.
  std::vector<SequencerRequest> requests(kinds.size());
  // Signing is the submitter's own per-op work: spread over the pool.
  WorkPool::shared().run(kinds.size(), 16, [&](size_t i) {
    std::string payload = encode_view_op(node_view_op(std::move(kinds[i]), scope, provenance));
    Witness witness = sign_payload(*platform.node_key, channel, payload);
    requests[i] = SequencerRequest{channel, std::move(payload), std::move(witness)};
  });
  std::vector<Result<LandedOp, std::string>> out;
  out.reserve(requests.size());
  for (const SequencerReply& reply : submit_batch_to_sequencer(*platform.handle, std::move(requests))) {
    if (const auto* landed = reply.as_accepted()) {
      out.emplace_back(LandedOp{landed->seq, landed->hash});
    } else {
      out.emplace_back(Err(reply.as_refused()->text));
    }
  }
  return out;
}

std::vector<Result<LandedOp, std::string>> sequence_push_group(const PlatformState& platform,
                                                              std::vector<OpKind> kinds, const PushOrigin& origin) {
  // Shared by all callers but taken anew for each round, so rounds of concurrent pushes may
  // interleave.
  static std::mutex round_lock;  // "push round lock"
  std::vector<Result<LandedOp, std::string>> out;
  out.reserve(kinds.size());
  for (size_t start = 0; start < kinds.size(); start += kPushOpsPerRound) {
    // With 600 kinds the rounds are [0, 256), [256, 512) and [512, 600).
    const size_t end = std::min(kinds.size(), start + kPushOpsPerRound);
    // Moving the elements out leaves kinds.size() unchanged, so the loop bound still holds.
    std::vector<OpKind> round(std::make_move_iterator(kinds.begin() + static_cast<std::ptrdiff_t>(start)),
                              std::make_move_iterator(kinds.begin() + static_cast<std::ptrdiff_t>(end)));
    std::vector<Result<LandedOp, std::string>> landed;
    {
      std::lock_guard<std::mutex> hold(round_lock);
      landed = sequence_push_ops(platform, std::move(round), origin);
    }
    for (auto& one : landed) out.push_back(std::move(one));
    // Reached with the lock released and this round's replies in; later rounds are not yet
    // submitted.
    crash_point("push-round");
  }
  return out;
}

}  // namespace orvel
