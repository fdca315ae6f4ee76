// The pre-receive hook's callbacks: POST /api/git-update records a push in
// the log, POST /api/git-abort moves back one update a hook of the older,
// one-update-per-request form had got accepted before its push was refused.
// Start-up reconciliation moves refs with the same ops (ref_move_op).
//
// The hook sends a whole push in one body (the push form):
//   {"repo":"team/site.git","user":"alice","cert_status":"","signer":"","push":"<id>",
//    "updates":[["<old hex>","<new hex>","refs/heads/main"],["<old>","<new>","refs/tags/v1"]]}
// every update an array of exactly three strings, old id, new id and full ref
// name, in git's order. The node checks every update before it sequences any
// (the push's size against --push-ref-limit, the ref names, the ids, the
// proposals, that git can store each new ref beside the others, that git
// holds no name pushed as a symbolic ref), sequences
// the push's ref ops as one group (sequence_push_group: one queueing and one
// durability wait per round of ops, not per ref), attests the ref state once
// and marks the push accepted; the reviews of new proposals open then, before
// the hook is answered, so a client whose push has returned finds them. The
// push is settled against git once git has ended it (the gateway's own git,
// or over ssh the receive-pack the hook names, which the node watches): what
// git did not keep is moved back and its reviews closed as lapsed. A push
// whose git the node cannot follow to its end (a receive-pack that has ended
// or a pid that is not one; a gateway push whose git has ended already) is
// refused before anything is sequenced. A push
// is all or nothing: when any of its ref ops is refused, the ones that landed
// are moved back, again as one group, and the push is refused naming that
// ref. From before its first op until git has ended it, the push is kept in
// the push journal (push_journal.h), so that a node killed meanwhile takes
// git and the log to the same side of it at its next start.
//
// git's receive-pack updates through a symbolic ref: a push to
// refs/heads/master while git holds it as a pointer to refs/heads/main moves
// main, while the hook names master. Every rule (the ACL, protection,
// review, the ref limits) judges the name pushed, so an update of a name git
// holds as a symbolic ref is refused, naming the ref it points to
// (PlatformState::symbolic_ref_in_git; so is one whose name's file cannot be
// read); its deletion never reaches git's target.
//
// A body without `updates` is one update (the form a hook written by an
// older build sends, one request per ref update):
//   {"repo":"team/site.git","refname":"refs/heads/main","old":"<hex>","new":"<hex>",
//    "user":"alice","cert_status":"","signer":"","push":"<id>","count":"3","index":"1"}
// (each field read as text, a missing or non-string field reads as "").
//
// `count` and `index` place the update in its pass: the hook's pass over a
// push's updates (git-update) or over the updates it retracts (git-abort),
// `count` updates in all, this one the `index`-th (from 1). The ref state is
// attested once a pass, after its last update ("index" equal to "count"), so
// a push of N refs writes N ref ops and one snapshot, not N snapshots of the
// whole ref map. A body without both is its own pass of one and is attested
// at once. A push whose `count` exceeds the node's --push-ref-limit is
// refused at its first update, before anything is sequenced.
//
// A body in which any key appears twice is refused, so a pusher whose ref
// name or certificate signer smuggled a second "user" or "signer" member
// past the hook cannot choose which one counts; so is a `repo` or ref name
// holding '"', '\' or a control character. Both are answered 400
// `malformed_request` before anything is sequenced.
//
// The log's ref name is "{repo}:{refname}". A push to refs/for/<branch>/<topic>
// records that proposal ref and opens the review "for-{branch}-{topic}"
// (topic pieces joined with '-') targeting "{repo}:refs/heads/{branch}".
// A proposal keeps that review while it is open; a push to a proposal whose
// review was archived (closed as lapsed when git did not keep the push that
// opened it, say) opens the next of its chain, "for-{branch}-{topic}~2",
// "~3", ...; so does a push that creates the proposal anew while its review
// is open on another commit. An id the chain holds whose review targets
// another repository or branch is passed over. Two proposal refs of one
// repository and branch whose topics join to one id (refs/for/main/a/b and
// refs/for/main/a-b) never share a review: the push of the second, while the
// first is in the log, is refused naming the first (review_state).
//
// Answers: 200 {"ok":true}; 400 with the refusal body of the failure's text
// (a sequencer refusal as it came, any other text `unclassified`); 503 when
// the log cannot be written. A refused push form's answer also names the
// ref at fault in `refname`, which the hook prints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/platform/api_reply.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"
#include "view/materialized_view.h"
#include "view/view_op.h"

namespace orvel {

// What the callbacks use of review governance is the platform's
// GovernanceServices: record_ref_snapshot for every ref op, assign_reviewers
// for a review a proposal opens.

struct RefUpdate {
  std::string repo;
  std::string refname;
  std::string old_oid;
  std::string new_oid;
  PushOrigin origin;
  std::string push;  // the gateway's push id (ORVEL_PUSH), empty when the hook sent none
  // The update's place in its pass (`count` updates, this the `index`-th from
  // 1); both absent for a hook that sends neither.
  std::optional<uint64_t> count;
  std::optional<uint64_t> index;

  // Whether the ref state is attested after this update: the last of its
  // pass, or an update without a pass.
  bool ends_pass() const { return !count || index == count; }
};

// One push as the hook's push form sends it. `count` is the number of
// updates the body holds; `updates` keeps at most the limit the parser was
// given (a push above it is refused on its count alone).
struct PushUpdates {
  std::string repo;
  PushOrigin origin;
  std::string push;  // the gateway's push id (ORVEL_PUSH), empty over ssh
  uint64_t count = 0;
  std::vector<RefUpdate> updates;  // each with the push's repo, origin and id; no pass
  // The receive-pack that runs the hook (the hook's parent), 0 when the hook
  // sent none; over ssh the push is settled once it has ended.
  int receive_pack = 0;
};

// Why a push was refused: the ref at fault (the first, for a push above the
// limit) and the failure's text.
struct PushRefusal {
  std::string refname;
  std::string text;
};

// Whether `oid` is git's all-zero id: a ref that does not exist (before a
// creation, after a deletion).
bool is_zero_oid(std::string_view oid);

// The body's fields, or the refusal text (malformed_request) of a body that
// is not JSON, repeats a key, names a repository or ref with '"', '\' or a
// control character, or places the update in no pass (`count` or `index`
// not a decimal number, only one of them, an index of 0 or above the count).
Result<RefUpdate, std::string> parse_ref_update(std::string_view body);

// The body in the push form (a JSON object with an `updates` member), or
// nothing for a body of another form (parse_ref_update reads those), or the
// refusal text (malformed_request) of a push form that is not what the hook
// sends: a repeated key, an update that is not three strings, a repository
// or ref name with '"', '\' or a control character (or bytes that are not
// UTF-8); a refused ref name is named with its place (name_refused_update). Keeps at most `keep`
// updates and counts the rest without keeping them.
Result<std::optional<PushUpdates>, std::string> parse_push_updates(std::string_view body, uint64_t keep);

// The most bytes a body of the push form of `push_ref_limit` updates can
// take, with every name at its longest and escaped (and never less than
// `api_body_limit`): the bound under which the node reads the internal
// callback's body.
uint64_t hook_body_limit(uint64_t api_body_limit, uint64_t push_ref_limit);

// The refusal text of a push of `count` updates when the node takes at most
// `limit` in one push; it names the limit and its option.
std::string push_ref_limit_text(uint64_t count, uint64_t limit);

// git-update: the push's size against --push-ref-limit; a branch named HEAD
// refused (reserved_ref_name_fault); the proposal checks; for a new ref, the check that git can
// store it beside the repository's refs (no ref that is a directory of
// another); then the ref op (whose name the decider checks), recorded
// in the push ledger under the update's push id; then for a new proposal the
// review and its assignment; after the last update of a pass, the ref
// state's attestation. Success, or the failure's text.
Status<std::string> record_pushed_ref(const PlatformState& platform, const GovernanceServices& services,
                                      const RefUpdate& update);

// The op that moves back the update as it was posted to git-update: SetRef
// of the old id with prev the new id, or DeleteRef with prev the new id when
// the update created the ref; "bad new oid" or "bad old oid".
Result<OpKind, std::string> ref_move_op(const RefUpdate& update);

// git-abort: ref_move_op sequenced, and after the last update of the hook's
// retraction pass (whether or not that one landed) the ref state attested.
// (Reconciliation and the settling of a push, which move many refs, sequence
// the same ops and attest once a pass or chunk.)
Status<std::string> record_ref_move(const PlatformState& platform, const GovernanceServices& services,
                                    const RefUpdate& update);

// The push form: everything record_pushed_ref checks, for every update
// before any is sequenced; then the group as described at the top. Success,
// or the refusal.
Status<PushRefusal> record_pushed_refs(const PlatformState& platform, const GovernanceServices& services,
                                       const PushUpdates& push);

// The review id a push to the proposal ref `refname` opens first
// ("for-main-fix" for refs/for/main/fix), or nothing for a ref that is no
// proposal.
std::optional<std::string> proposal_review_id(std::string_view refname);

// The newest review of `repo`'s proposal ref `refname` in `view` (open or
// archived), or nothing.
std::optional<std::string> current_proposal_review(const MaterializedView& view, std::string_view repo,
                                                   std::string_view refname);

// The reviews the proposals among `updates` (refs/for/<branch>/<topic> set
// to a commit) open, as described at the top, on the update's new commit
// and targeting "{repo}:refs/heads/{branch}", sequenced as one group; gives
// the ids opened. A review that could not be opened is said on standard
// error.
std::vector<std::string> open_pushed_reviews(const PlatformState& platform, const std::vector<RefUpdate>& updates,
                                             const PushOrigin& origin);

// Draws the reviewers of a review a push opened, its author being the
// pushing user (`origin.user`): she is never drawn, nor anyone within the
// conflict distance of her. A review left unassigned stays open and is said
// on the node's log.
void assign_pushed_review(const PlatformState& platform, const GovernanceServices& services,
                          const std::string& review, const PushOrigin& origin);

// A refusal body (a JSON object; any other text is returned as it is) with
// the update at fault named: `refname`, its name (bytes that are not UTF-8
// shown as U+FFFD), and `update`, its 1-based place in the push when known,
// by which the hook shows the pusher the name exactly as git gave it.
std::string name_refused_update(std::string body, std::string_view refname, std::optional<size_t> position);
// The 1-based place of the update of `refname` in the push (git sends a ref
// at most once a push), or nothing.
std::optional<size_t> update_position(const PushUpdates& push, std::string_view refname);

// The answer to a push of the push form: 200 {"ok":true}, or the refusal's
// answer (as for one update) naming the update at fault (name_refused_update).
ApiReply push_reply(const Status<PushRefusal>& outcome, const PushUpdates& push);

// Either form of git-update; the push form is kept up to the platform's
// --push-ref-limit.
ApiReply handle_git_update(const PlatformState& platform, const GovernanceServices& services, std::string_view body);
ApiReply handle_git_abort(const PlatformState& platform, const GovernanceServices& services, std::string_view body);

}  // namespace orvel
