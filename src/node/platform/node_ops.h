// Ops the node authors itself: built here, signed with the node's Ed25519 key
// and handed to the same sequencer and decider as clients' ops.
//
// Channels the node signs on:
//
//   AssignReviewers                       node/assign
//   ArchiveReview                         node/archive
//   RecordRefSnapshot                     node/snapshot
//   merge-queue checks and landings       node/queue
//   SetRef, DeleteRef, RequestReview      key/{signer} for a push with a good certificate ("G")
//     recording a push                    and a signer, else git/{user}
//   workspace ops                         the channel of the caller's workspace endpoint
//
// Scope: ops that record pushes, reviews, assignments, archivings, snapshots
// and workspace heads carry {node: BLAKE3 of the node's public key, head: the
// newest window entry}, taken just before the op is built; an empty window
// gives no head. The workspace change ops carry none, so that a retry signs
// the same bytes. Provenance only on ops recording a push: PushCertified with
// a good certificate and a signer, else PushTransport.
//
// No lock is held while the author waits for the sequencer: the scope is
// read under "entries lock" and released at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "node/platform/platform_state.h"
#include "oplog/content_hash.h"
#include "view/view_op.h"

namespace orvel {

inline constexpr std::string_view kAssignChannel = "node/assign";
inline constexpr std::string_view kArchiveChannel = "node/archive";
inline constexpr std::string_view kSnapshotChannel = "node/snapshot";
inline constexpr std::string_view kQueueChannel = "node/queue";

// {node, head of the newest window entry}; takes "entries lock" briefly.
OpScope current_op_scope(const PlatformState& platform);

// format_version 1, the kind, the scope and provenance given, no depends.
ViewOp node_view_op(OpKind kind, std::optional<OpScope> scope, std::optional<OpProvenance> provenance);

struct LandedOp {
  uint64_t seq = 0;
  ContentHash hash;  // the entry's hash
};

// Encodes the op, signs (channel, payload) with the node key and waits for
// the sequencer: the landed entry, or the refusal text as the sequencer gave
// it (a Refusal's JSON, or one of its plain texts).
Result<LandedOp, std::string> sequence_node_op(const PlatformState& platform, std::string_view channel,
                                              const ViewOp& op);

// PushOrigin (who pushed) is in governance_services.h.
// True for a good certificate ("G" exactly) with a non-empty signer.
bool push_is_certified(const PushOrigin& origin);
// "key/{signer}" for a certified push, else "git/{user}".
std::string push_channel(const PushOrigin& origin);
OpProvenance push_provenance(const PushOrigin& origin);

// One op recording a push: the current scope, the push's provenance, signed
// on the push's channel and sequenced. Success, or the refusal text.
Result<LandedOp, std::string> sequence_push_op(const PlatformState& platform, OpKind kind,
                                              const PushOrigin& origin);

// The same for many ops at once, all scoped to the same head: every one is
// queued before the first reply is awaited, so that the sequencer takes them
// up together and one durability call covers them. One outcome per op, in
// order; a refusal affects that op alone.
std::vector<Result<LandedOp, std::string>> sequence_push_ops(const PlatformState& platform, std::vector<OpKind> kinds,
                                                            const PushOrigin& origin);

// Ops of one push handed to the sequencer at a time: at most this many are
// undecided at once, well under the sequencer's per-actor quota that every
// op the node signs shares.
inline constexpr size_t kPushOpsPerRound = 256;

// Any number of ops recording one push (or its undoing), in order: sent in
// rounds of kPushOpsPerRound through sequence_push_ops, one round in the
// whole process at a time ("push round lock", held while a round waits for
// its replies and nothing else), so that concurrent pushes never exhaust
// the node's quota between them. The ops are signed on the shared work
// pool. One outcome per op, in order.
std::vector<Result<LandedOp, std::string>> sequence_push_group(const PlatformState& platform,
                                                              std::vector<OpKind> kinds, const PushOrigin& origin);

}  // namespace orvel
