// The node's pieces of a merge queue: the signer of its check ops, the
// scope source, the submitter over the node's sequencer and the RefLander.
//
// Every queue op is signed with the node key on "node/queue" and scoped to
// {node: BLAKE3 of the node's public key, head: hash of the newest entry of
// the recent-entries window, absent when the window is empty}; the window is
// read under "entries lock", held only to hash that one entry.
//
// RefLander lands an entry in two steps:
//   1. SetRef {name: target_ref, commit: state, prev: last_tip} through the
//      sequencer (compare-and-swap in the view); a refusal is returned as is
//      and nothing else happens.
//   2. git update-ref refs/heads/<branch> <state> <last_tip> in the
//      repository, compare-and-set on the same prev, so git serves what the
//      log says. When git refuses, the landing is in the log and counts, and
//      the round stalls with
//        "landed <state> in the log, but git did not move refs/heads/<branch>
//         from <prev>: <git's error>"
//      so nothing more lands on a ref that git and the log disagree about.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/platform/platform_state.h"
#include "oplog/content_hash.h"
#include "oplog/signatures.h"
#include "queue/lander.h"
#include "queue/merge_queue.h"
#include "queue/queue_submitter.h"
#include "view/view_op.h"

namespace orvel {

// What the queue signer and the scope source capture: the node id, the
// recent-entries window and the node key, all shared with the platform state.
struct QueueSigningContext {
  ContentHash node_id;
  std::shared_ptr<WindowCell> window;
  std::shared_ptr<const NodeKeyPair> key;
};
QueueSigningContext queue_signing_context(const PlatformState& platform);

// The scope of a node queue op as of now.
OpScope queue_op_scope(const QueueSigningContext& context);
using QueueScopeSource = std::function<OpScope()>;
QueueScopeSource queue_scope_source(QueueSigningContext context);

// A copy of `op` with the node's current scope (any scope it had replaced),
// encoded, and the node's signature over (channel, payload). Submits nothing.
SignedQueueOp sign_queue_op(const QueueSigningContext& context, const std::string& channel, const ViewOp& op);
// The shared signer the recorder holds.
std::shared_ptr<const QueueSigner> make_queue_signer(QueueSigningContext context);

// The node's sequencer as the queue library's submitter.
class SequencerSubmitter final : public QueueSubmitter {
 public:
  explicit SequencerSubmitter(std::shared_ptr<SequencerHandle> handle) : handle_(std::move(handle)) {}
  Result<QueueLanding, std::string> submit(const std::string& channel, std::string payload,
                                           std::optional<Witness> author) override;

 private:
  std::shared_ptr<SequencerHandle> handle_;
};

class RefLander final : public Lander {
 public:
  // `repository` is the bare repository whose refs/heads/<branch> follows
  // the landings.
  // `landings`, when given, holds the target from before its SetRef is
  // sequenced until git has followed it (platform/landings_in_flight.h).
  RefLander(std::string repository, std::string branch, std::string target_ref, std::optional<ContentHash> last_tip,
            std::shared_ptr<const NodeKeyPair> key, QueueScopeSource scope,
            std::shared_ptr<LandingsInFlight> landings = nullptr)
      : repository_(std::move(repository)),
        branch_(std::move(branch)),
        target_ref_(std::move(target_ref)),
        last_tip_(std::move(last_tip)),
        key_(std::move(key)),
        scope_(std::move(scope)),
        landings_(std::move(landings)) {}

  std::string name() const override { return "ref"; }
  // The entry is not read: the target and the channel are the lander's own.
  LandOutcome land(QueueSubmitter& sequencer, const QueueEntry& entry, const ContentHash& state,
                   const std::string& state_text) override;

  const std::optional<ContentHash>& last_tip() const { return last_tip_; }
  const std::string& target_ref() const { return target_ref_; }

 private:
  std::string repository_;
  std::string branch_;
  std::string target_ref_;
  std::optional<ContentHash> last_tip_;
  std::shared_ptr<const NodeKeyPair> key_;
  QueueScopeSource scope_;
  std::shared_ptr<LandingsInFlight> landings_;
};

}  // namespace orvel
