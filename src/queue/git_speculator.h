// GitSpeculator: the merge backend of the node's queues. Speculative merges
// are made by git's merge machinery without a checkout (`git merge-tree
// --write-tree`), so nothing of a tree (its .gitmodules, its paths, its size)
// is checked out or read as configuration while merging; the commands run in
// one detached worktree that holds no checkout (created by the node for the
// round); states are commit ids in hex; a proposal's change is fingerprinted
// by its diff, read as a stream.
//
// The merge is the one `git merge` makes in a checkout of the state: for the
// merge-tree call alone, the worktree holds the state's .gitattributes files
// at their paths, rewritten to name git's built-in drivers only
// (merge_attributes.h), and nothing else; they are removed right after it.
// The subject's own attributes have no say, as in a checkout of the branch.
//
// speculate(base, state, subject), every command through the queue's
// bounded git runners (queue_git.h):
//   rev-parse --verify --quiet <state>^{commit}
//       fails t: Failed "cannot merge onto {state}: {t}" (the round stalls:
//       the target's tip is no commit of this repository)
//   merge-base --is-ancestor <subject> <state>
//       yes: Merged(state), nothing to merge (the round then asks
//       already_contains)
//   ls-tree and show of the state's .gitattributes files, written into the
//       worktree; fails t (git cannot be run, the disk is full): Failed
//       "cannot merge {subject}: {t}"
//   merge-tree --write-tree --no-messages <state> <subject>
//       clean: the merged tree; a tree id and exit status 1: Conflict;
//       otherwise t: Unmergeable "{t}" (git's reason: unrelated histories, a
//       subject that is no commit, a merge git cannot make)
//   ls-tree -r -t -l -z <tree>, read as a stream: the checkout's limits
//       (below); a limit passed: Unmergeable with that limit's text
//   read-tree <tree> into a scratch index of the worktree: git's own check of
//       every path a checkout would write (".git", "..", a symlink
//       .gitmodules...); fails t: Unmergeable "{t}"
//   commit-tree <tree> -p <state> -p <subject>^{commit}
//       -m "orvel queue: speculative merge of {subject}"
//       success: Merged(id)    error t: Failed "merge left no head: {t}"
// A failure that is not the proposal's doing (git cannot be started, the disk
// is full or over quota) is Failed "cannot merge {subject}: {t}", which
// stalls the round; every other failure of the merge is the entry's
// Unmergeable rejection. Revisions are passed after --end-of-options, so a
// text beginning with '-' is never read as an option; a state beginning with
// '-' is refused (Failed "cannot merge onto {state}: a revision cannot begin
// with '-'").
//
// Checkout limits, on the merged tree as a checkout would write it:
//   - its size: every blob's bytes rounded up to a 4096-byte block, and one
//     block for each file, directory and submodule entry, at most
//     `checkout_bytes`: "the checkout would take more than {} bytes
//     (--queue-checkout-bytes)";
//   - a path of at most 4095 bytes: "the path {} is longer than 4095 bytes";
//   - a path component of at most 255 bytes: "the path {} has a component
//     longer than 255 bytes".
// Reading stops at the first limit passed.
//
// Diff fingerprint: the lines of `diff --no-color -U0 <base> <subject>` that
// are file headers ("diff --git ") or added/removed lines ("+"/"-" but not
// "+++"/"---"), each followed by "\n", hashed with BLAKE3, as digest text. The
// same edits at other line numbers give the same fingerprint. The diff is
// hashed as git writes it, never held whole. A diff that fails gives the
// digest of "unreadable:{base}:{subject}".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/blake3.h"
#include "queue/speculator.h"

namespace orvel {

// The default of --queue-checkout-bytes (1 GiB).
inline constexpr uint64_t kDefaultQueueCheckoutBytes = uint64_t{1} << 30;
inline constexpr uint64_t kCheckoutBlockBytes = 4096;
inline constexpr size_t kCheckoutPathMax = 4095;
inline constexpr size_t kCheckoutNameMax = 255;

class GitSpeculator final : public Speculator {
 public:
  explicit GitSpeculator(std::string worktree, uint64_t checkout_bytes = kDefaultQueueCheckoutBytes)
      : worktree_(std::move(worktree)), checkout_bytes_(checkout_bytes) {}

  const std::string& worktree() const { return worktree_; }

  std::string name() const override { return "git"; }
  SpeculationOutcome speculate(const std::string& base, const std::string& state, const std::string& subject) override;
  // Computed once per (base, subject) and kept for the life of the speculator
  // (one round): a round asks again when it lands the entry.
  std::string diff_fingerprint(const QueueEntry& entry) override;
  // parse_git_oid of the state; a text that is no commit id stops the process
  // ("speculative state `{}` is not a git object id").
  ContentHash state_id(const std::string& state) override;
  // parse_git_oid of the subject.
  std::optional<ContentHash> subject_id(const std::string& subject) override;
  // git merge-base --is-ancestor <subject> <tip>; any failure answers false.
  bool already_contains(const std::string& tip, const std::string& subject) override;

 private:
  // Nothing when the tree can be checked out within the limits, else why not.
  std::optional<std::string> checkout_refusal(const std::string& tree);

  std::string worktree_;
  uint64_t checkout_bytes_;
  std::map<std::pair<std::string, std::string>, std::string> fingerprints_;
};

// The fingerprint's line selection over a diff fed in pieces of any size;
// nothing of the diff is kept beyond the few bytes that decide a line.
class DiffFingerprinter {
 public:
  void feed(std::string_view piece);
  // The digest text; the fingerprinter may not be fed afterwards.
  std::string finish();

 private:
  void decide();
  void emit(std::string_view bytes);

  Blake3 hash_;
  // The start of the current line while it is too short to decide.
  std::string head_;
  enum class Line { Deciding, Kept, Dropped } line_ = Line::Deciding;
  bool kept_any_byte_ = false;  // whether the current line has emitted bytes
  bool pending_cr_ = false;     // a kept '\r' held back: dropped before "\n"
};

// The fingerprint of a whole diff's output (the line selection above).
std::string fingerprint_of_diff(std::string_view diff);

inline constexpr std::string_view kOptionLikeRevision = "a revision cannot begin with '-'";
inline constexpr const char* kSpeculativeMergePrefix = "orvel queue: speculative merge of ";

}  // namespace orvel
