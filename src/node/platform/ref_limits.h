// Ref limits: how many refs one repository may hold, how many proposals one
// account may hold in it, and how many bytes the node's whole ref state may
// take in the log line that attests it.
//
// Why they exist. Every push is attested by one RecordRefSnapshot holding
// every ref of the node (node/governance/ref_snapshot.h), written as one line
// of the op log, and the log takes no line longer than kMaxLogLineBytes. A
// ref costs that line about four bytes per byte of its key and id, since the
// line writes the op's payload as a list of decimal bytes:
//
//   ref "acme/site.git:refs/for/main/t1" -> the member
//     "acme/site.git:refs/for/main/t1":{"codec":17,"digest":[...20 bytes...]},
//   ~150 bytes of JSON -> ~520 bytes of log line, in every attestation.
//
// So a new ref is admitted only while
//   its repository holds fewer than `repo` refs (--repo-ref-limit),
//   for a proposal (refs/for/...), the account creating it holds fewer than
//     `account` proposals in that repository (--account-proposal-limit), and
//   the attested ref state, the new ref included, takes at most `state_bytes`
//     bytes of log line (--ref-state-limit).
// Proposals count in their repository like any ref. Moving or deleting a ref
// is never refused by a limit, so an owner whose repository is full still
// pushes to its branches, and anyone can make room by deleting.
//
// A ref git held when the node started is held already: start-up
// reconciliation records each one the log lacks (an adopted repository, or
// one served without keys) whatever the repository and account limits say,
// so that a push moving or deleting it lands, and only the attested state's
// bytes (the log line itself) bound it. A repository adopted past
// --repo-ref-limit then takes no new ref until it is back under it.
//
// An account's proposals in a repository are those it created, counted by
// the channel that recorded the creation ("git/<user>" for its pushes,
// "key/<signer>" for certified ones, its own channel for a signed SetRef); a
// proposal keeps its creator when others move it. Only proposals count per
// account: an account that may only propose creates nothing else, so it
// cannot fill a repository for the others, while its writers (trusted with
// its branches and tags) are held by the repository's limit alone.
//
// With the defaults one repository cannot outgrow a log line: 10,000 refs of
// the longest names the node takes (kMaxRepoNameBytes, kMaxRefNameBytes, every
// byte escaped) and 32-byte ids cost at most 10,000 x
// max_attested_ref_line_bytes() (about 107 MB, two fifths of the 256 MiB
// line), and --ref-state-limit bounds the node's repositories together below
// the line, with kRefStateLineRoom left for the rest of the attestation's
// entry.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "oplog/content_hash.h"
#include "oplog/log_scan_settings.h"
#include "view/materialized_view.h"
#include "view/view_op.h"

namespace orvel {

inline constexpr uint64_t kDefaultRepoRefLimit = 10000;
inline constexpr uint64_t kDefaultAccountProposalLimit = 1000;
// What an attestation's entry holds besides its refs (the entry's fields, the
// author signature, the scope, the previous attestation's digest) is a few
// kilobytes; this much of the line is never given to refs.
inline constexpr uint64_t kRefStateLineRoom = uint64_t{1} << 20;
inline constexpr uint64_t kMaxRefStateLimitBytes = kMaxLogLineBytes - kRefStateLineRoom;
inline constexpr uint64_t kDefaultRefStateLimitBytes = uint64_t{192} << 20;

struct RefLimits {
  uint64_t repo = kDefaultRepoRefLimit;                 // refs one repository may hold
  uint64_t account = kDefaultAccountProposalLimit;      // proposals one account may hold in one repository
  uint64_t state_bytes = kDefaultRefStateLimitBytes;    // log-line bytes of every ref attested
};

// The bytes the ref `key` set to `commit` adds to an attestation's log line:
// its member of the snapshot's refs object and a comma, each byte written as
// its decimal value and a comma.
uint64_t attested_ref_line_bytes(std::string_view key, const ContentHash& commit);
// The most one ref can add: the longest repository and ref names the node
// takes, every ref-name byte one that JSON escapes, a 32-byte id.
uint64_t max_attested_ref_line_bytes();

// The repository of a log ref key "repo:ref" (split at its first ':'); empty
// for a key that names no repository.
std::string_view ref_key_repo(std::string_view key);

// Whether the log ref key names a proposal: its ref begins with "refs/for/".
bool is_proposal_key(std::string_view key);

// The refs the view holds, by repository, proposals by creator within a
// repository, and in attested bytes. Kept exact by note_ref_op after every op the view
// applies, from start-up replay on.
class RefHoldings {
 public:
  // The ref `key` is now `commit` in the view (or gone, for nothing); a ref
  // that is new is counted against `channel`.
  void note(const std::string& key, const ContentHash* commit, std::string_view channel);

  uint64_t repo_refs(std::string_view repo) const;
  uint64_t account_proposals(std::string_view repo, std::string_view channel) const;
  uint64_t state_bytes() const { return state_bytes_; }
  uint64_t refs() const { return held_.size(); }

 private:
  struct Held {
    std::string creator;
    uint64_t line_bytes = 0;
  };
  std::map<std::string, Held, std::less<>> held_;  // ref key -> its creator and cost
  std::map<std::string, uint64_t, std::less<>> by_repo_;
  // "<repo>\n<channel>" (neither holds a line feed) -> proposals
  std::map<std::string, uint64_t, std::less<>> by_account_;
  uint64_t state_bytes_ = 0;
};

// After `op` (recorded on `channel`) was applied to `view`: the ref it named,
// as the view now holds it. Ops that name no ref change nothing.
void note_ref_op(RefHoldings& holdings, std::string_view channel, const ViewOp& op, const MaterializedView& view);

struct RefHoldingsCell {
  std::mutex mutex;  // "ref holdings lock": guards holdings, limits and held_in_git
  RefHoldings holdings;
  RefLimits limits;
  // Ref key -> the value git held at start, for the refs start-up
  // reconciliation is recording: a creation of exactly that value is
  // held_in_git. Empty outside that step.
  std::map<std::string, ContentHash, std::less<>> held_in_git;
};

// New refs one actor asks for in one repository, all at once.
struct NewRefs {
  std::string_view repo;
  std::string_view channel;     // the account creating them
  uint64_t count = 0;           // refs the repository does not hold yet
  uint64_t proposals = 0;       // how many of them are proposals
  uint64_t line_bytes = 0;      // what they add to the attestation's line
  std::string_view first_ref;   // the first of them, named in the refusal
  bool held_in_git = false;     // refs git held at start: only state_bytes bounds them
};

// The refusal (the compact JSON of a quota_exceeded Refusal, naming the limit
// and its option) when taking `wanted` would pass a limit, else nothing.
// `nothing_recorded` adds that the whole push was refused.
std::optional<std::string> ref_limit_refusal(const RefHoldings& holdings, const RefLimits& limits,
                                             const NewRefs& wanted, bool nothing_recorded);

}  // namespace orvel
