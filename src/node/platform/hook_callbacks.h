// The pre-receive hook's callbacks: POST /api/git-update records one ref
// update of a push in the log, POST /api/git-abort moves back one update the
// hook had got accepted before the push was refused. Start-up reconciliation
// moves refs with the same ops (ref_move_op).
//
// Body (one JSON object; each field read as text, a missing or non-string
// field reads as ""):
//   {"repo":"team/site.git","refname":"refs/heads/main","old":"<hex>","new":"<hex>",
//    "user":"alice","cert_status":"","signer":""}
//
// A body in which any key appears twice is refused, so a pusher whose ref
// name or certificate signer smuggled a second "user" or "signer" member
// past the hook cannot choose which one counts; so is a `repo` or `refname`
// holding '"', '\' or a control character. Both are answered 400
// `malformed_request` before anything is sequenced.
//
// The log's ref name is "{repo}:{refname}". A push to refs/for/<branch>/<topic>
// records that proposal ref and opens the review "for-{branch}-{topic}"
// (topic pieces joined with '-') targeting "{repo}:refs/heads/{branch}".
//
// Answers: 200 {"ok":true}; 400 with the refusal body of the failure's text
// (a sequencer refusal as it came, any other text `unclassified`).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/platform/api_reply.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"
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
};

// Whether `oid` is git's all-zero id: a ref that does not exist (before a
// creation, after a deletion).
bool is_zero_oid(std::string_view oid);

// The body's fields, or the refusal text (malformed_request) of a body that
// is not JSON, repeats a key, or names a repository or ref with '"', '\' or a
// control character.
Result<RefUpdate, std::string> parse_ref_update(std::string_view body);

// git-update: the proposal checks; for a new ref, the check that git can
// store it beside the repository's refs (no ref that is a directory of
// another); then the ref op (whose name the decider checks), recorded
// in the push ledger under the update's push id; then for a new proposal the
// review and its assignment. Success, or the failure's text.
Status<std::string> record_pushed_ref(const PlatformState& platform, const GovernanceServices& services,
                                      const RefUpdate& update);

// The op that moves back the update as it was posted to git-update: SetRef
// of the old id with prev the new id, or DeleteRef with prev the new id when
// the update created the ref; "bad new oid" or "bad old oid".
Result<OpKind, std::string> ref_move_op(const RefUpdate& update);

// git-abort: ref_move_op sequenced alone and followed by its own ref snapshot.
// (Reconciliation, which moves many refs, sequences the same ops in chunks
// and attests once per chunk.)
Status<std::string> record_ref_move(const PlatformState& platform, const GovernanceServices& services,
                                    const RefUpdate& update);

ApiReply handle_git_update(const PlatformState& platform, const GovernanceServices& services, std::string_view body);
ApiReply handle_git_abort(const PlatformState& platform, const GovernanceServices& services, std::string_view body);

}  // namespace orvel
