// Start-up reconciliation: settles, before the node serves, the refs that
// moved in git outside the node.
//
// For every finding of the ref agreement (ref_agreement.h), in order:
//   git_behind      git lacks the ref, or its commit is an ancestor of the
//                   log's: git is moved forward to the log's value with
//                   `git update-ref --no-deref --end-of-options <ref> <log> <git or 0…0>`,
//                   a compare-and-set that git refuses when the ref moved
//                   since the check; a `<ref>.lock` a killed git left, which
//                   stops it while no git runs in the repository, is removed
//                   (and said) and the update tried again -> reconciled
//   git_ahead       git's commit descends from the log's (pushes made while
//                   the node served without keys): the log records git's
//                   value (a SetRef from the log's value the node signs as
//                   the user "node"); git is not touched  -> advanced
//   diverged        neither descends from the other: nothing is changed,
//                   git keeps its commit and the line names both -> unreconciled
//   log_unbackable  the log is moved back to git's value (the ref removed from
//                   the log when git has none) by an op the node signs as the
//                   user "node" (ref_move_op)             -> retracted
//   git_only        the log records git's value (a SetRef without a previous
//                   value the node signs as the user "node"): a repository
//                   adopted for the first time, or served without keys
//                   before, has every ref git holds in the log, so a push
//                   to it lands as to any other; the repository and account
//                   ref limits do not refuse these, as git holds them
//                   already (ref_limits.h)               -> recorded
//   history_unreadable
//                   git cannot read the history between the two values (a
//                   missing object): nothing is changed, and the line says
//                   to run `git fsck`                     -> unreconciled
//   symbolic        the log records a name git holds as a symbolic ref:
//                   nothing is changed, and git is never moved through it
//                                                         -> unreconciled
//   unreadable, every name that is not UTF-8 (the log holds no other bytes,
//   and a name is never recorded as another), and every failure above
//                                                         -> unreconciled
// A git_behind or log_unbackable finding without the log's value gives no line.
// A move never follows a symbolic ref (`--no-deref`).
//
// A key of the log git cannot hold (unstorable_log_refs; an older log may
// hold one from before the decider refused such names) is never handed to
// git: it is put on `skipped` with the rule it breaks, and the log keeps it.
//
// The retractions are not sequenced one by one, each followed by a snapshot
// of every ref: they go to the sequencer in chunks of kRetractionsPerSnapshot
// (one batch, so one durability call, each) and the ref state is attested
// once after each chunk, so that N retractions write O(N) bytes to the log.
//
// The recordings (git_only and git_ahead) go to the sequencer as one group (rounds of
// kPushOpsPerRound, node_ops.h) after every other finding is handled, and the
// ref state is attested once after them: a root of many repositories placed
// before the first start writes one attestation, not one per repository.
//
// Every repository under the root is compared, not only those the log names.
//
// The serving start-up prints reconciliation_lines() after the build stamp
// line and before the serving line.
#pragma once

#include <string>
#include <vector>

#include "node/platform/hook_callbacks.h"
#include "node/platform/platform_state.h"
#include "node/repos/ref_agreement.h"

namespace orvel {

inline constexpr size_t kRetractionsPerSnapshot = 256;

struct Reconciliation {
  std::vector<std::string> reconciled;    // keys "repo:ref" (or "repo")
  std::vector<std::string> retracted;     // keys
  std::vector<std::string> recorded;      // keys
  std::vector<std::string> advanced;      // keys
  std::vector<std::string> unreconciled;  // "{key}: {why}"
  std::vector<std::string> skipped;       // "{key as debug_quoted, cut at 200 bytes}: {rule}"
  bool operator==(const Reconciliation&) const = default;
};

// Without a platform (a git-only node) nothing is compared: every list empty.
Reconciliation reconcile_repos(const PlatformState* platform, const GovernanceServices& services, const std::string& root);

// The same for findings already made.
Reconciliation reconcile_findings(const PlatformState& platform, const GovernanceServices& services,
                                  const std::string& root, const std::vector<RefFinding>& findings);

// One line per entry, each ending in "\n": every reconciled, then every
// retracted, then every recorded, then every advanced, then every
// unreconciled, then every skipped one, with the operator's texts.
std::string reconciliation_lines(const Reconciliation& outcome);

}  // namespace orvel
