// GitSpeculator: the merge backend of the node's queues. Speculative merges
// are made with the git command line in one detached worktree (created by the
// node before the round); states are commit ids in hex; a proposal's change is
// fingerprinted by its diff.
//
// speculate(base, state, subject), every command through run_queue_git:
//   checkout -q --detach --force <state>     error t: Failed "cannot detach at {state}: {t}"
//     (skipped when the call before was this speculator's clean merge that
//     made <state>: the worktree is then exactly there already)
//   merge --no-ff -q -m "orvel queue: speculative merge of {subject}" <subject>
//   success: rev-parse HEAD -> Merged(id)    error t: Failed "merge left no head: {t}"
//   failure t: rev-parse --verify --quiet MERGE_HEAD, then merge --abort;
//              MERGE_HEAD existed: Conflict, else Failed "cannot merge {subject}: {t}"
// Revisions are passed after --end-of-options, so a text beginning with '-'
// is never read as an option; checkout, which does not take that marker after
// --detach, is never run with such a state (Failed "cannot detach at {state}:
// a revision cannot begin with '-'").
//
// Diff fingerprint: the lines of `diff --no-color -U0 <base> <subject>` that
// are file headers ("diff --git ") or added/removed lines ("+"/"-" but not
// "+++"/"---"), each followed by "\n", hashed with BLAKE3, as digest text. The
// same edits at other line numbers give the same fingerprint. A diff that
// fails gives the digest of "unreadable:{base}:{subject}".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "queue/speculator.h"

namespace orvel {

class GitSpeculator final : public Speculator {
 public:
  explicit GitSpeculator(std::string worktree) : worktree_(std::move(worktree)) {}

  const std::string& worktree() const { return worktree_; }

  std::string name() const override { return "git"; }
  SpeculationOutcome speculate(const std::string& base, const std::string& state, const std::string& subject) override;
  // Computed once per (base, subject) and kept for the life of the speculator
  // (one round): a round asks again when it lands the entry.
  std::string diff_fingerprint(const QueueEntry& entry) override;
  // parse_git_oid of the state; a text that is no commit id stops the process
  // ("speculative state `{}` is not a git object id").
  ContentHash state_id(const std::string& state) override;
  // git merge-base --is-ancestor <subject> <tip>; any failure answers false.
  bool already_contains(const std::string& tip, const std::string& subject) override;

 private:
  std::string worktree_;
  // The commit the worktree holds, clean, after the last call's merge; absent
  // whenever that is not known.
  std::optional<std::string> clean_head_;
  std::map<std::pair<std::string, std::string>, std::string> fingerprints_;
};

// The fingerprint of a diff's output (the line selection above).
std::string fingerprint_of_diff(std::string_view diff);

inline constexpr std::string_view kOptionLikeRevision = "a revision cannot begin with '-'";
inline constexpr const char* kSpeculativeMergePrefix = "orvel queue: speculative merge of ";

}  // namespace orvel
