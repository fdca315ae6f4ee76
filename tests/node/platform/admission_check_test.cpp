// The admission check, step by step: for each row a fresh decider with a few
// landed ops, one signed request and the exact answer. Rows follow the order
// of the check; rows that break two rules show that the earlier step answers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "decider_fixture.h"
#include "view/signed_payloads.h"

namespace orvel::testing {
namespace {

// The base state of every row:
//   seq 0  bob (unnamed key)      SetRef main -> commit 1
//   seq 1  alice on "ops/alice"   RequestReview r1 of commit 2 on main, reviewer ops/bob
//   seq 2  the node               CreateChange ch1 owned by ops/carol in workspace ws-bound
void land_base(DeciderRig& rig) {
  // The op creates the ref, so it names no previous value. Rows that move main legitimately
  // therefore give commit 1 as the previous value, and the duplicate row rebuilds exactly this op
  // and expects to be pointed at seq 0. Landing it first matters for both.
  rig.land("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);
  // Names main as the target ref and leaves the review without a verdict. The row that moves main
  // to commit 2 relies on that: a review of that very commit exists, yet its approval weight is
  // still 0.
  rig.land("ops/alice", op::RequestReview{"r1", commit_id(2), {"ops/bob"}, std::string(kMain)}, rig.alice);
  // Signed by the node, because a client may not create changes. The two empty trailing values are
  // the owner signature and the cone. The change ties ws-bound to ch1, which the checkpoint,
  // archive and legacy-move rows need.
  rig.land("node/lifecycle", op::CreateChange{"ch1", "ops/carol", "ws-bound", commit_id(3), "k1", std::nullopt, {}},
           rig.node);
}

// A row is data only; the loop at the end of the test runs it. The order there is base ops, then
// `prepare`, then filling `expected`, then building the request, so both the expected text and the
// request see the rig as `prepare` left it.
struct Row {
  std::string name;
  // Built from the rig rather than stored ready-made, since the node key hash and the current head
  // belong to the fresh rig of the row.
  std::function<SequencerRequest(DeciderRig&)> request;
  std::string expected;  // {NAME} marks are filled from the rig
  // Left null by rows that need no policy change; the loop tests it before calling, since calling
  // an empty std::function throws.
  std::function<void(DeciderRig&)> prepare = nullptr;
  // Handed to the rig's constructor. Only the eviction row lowers it: with a capacity of 2, the
  // three base ops push seq 0 out of the window.
  uint64_t window_capacity = kRecentEntriesCapacity;
};

// Signs an op that carries neither scope nor provenance; rows that need one build the ViewOp
// themselves. Channel and signer are separate arguments, so a row can put a key on a channel it is
// not bound to. The rig is accepted but not used.
SequencerRequest by(DeciderRig&, const Signer& s, std::string channel, OpKind kind) {
  return signed_request(std::move(channel), view_op(std::move(kind)), s);
}

// Answers are compared as whole strings, so a changed word, a missing field or another key order
// fails the row. The JSON keys come in alphabetical order, and `actual` and `expected` appear only
// in answers that have two values to contrast. An admitted request answers plain `ok`.
TEST(AdmissionCheck, EveryStepInOrder) {
  // Spliced into the expected JSON without escaping, as are the two texts below, so none of them
  // may contain a double quote or a backslash.
  const std::string kUnknownKeyNext =
      "ask the operator to add your public key to the node's trusted-keys file (`orvel key <file> <you>` prints "
      "the line); it takes effect on the next request";
  // Shared by the rows where the key is trusted but the signature does not hold, including the one
  // with an unsupported scheme. That is why it steers the caller away from registering a key.
  const std::string kBadSignatureNext =
      "re-sign the exact bytes you are submitting; a signature covers one (channel, payload) pair and does not "
      "carry to another. Registering a key does not help here, the key this names is already trusted -- if you "
      "did not send this, a signature of yours was replayed onto bytes you never signed";
  // Ends without punctuation because one row uses it as it is and another continues it with a
  // semicolon and a further clause.
  const std::string kStaleNext = "re-read `log.head` from GET /api/view and sign a fresh op against it";

  // The number above each group is the step of the check that must answer. To show precedence, a
  // row breaks the rule of its own step and also one of a later step; swapping the two steps in
  // the check would change the answer. A new row belongs in the group of the step that answers it.
  const std::vector<Row> rows = {
      // 2.
      {"unsigned", [](DeciderRig&) { return SequencerRequest{"ops/bob", "{}", std::nullopt}; },
       "unsigned submission"},
      // 3, 4.
      {"unknown key",
       [](DeciderRig& r) { return by(r, dave(), "ops/dave", op::SetRef{kMain, commit_id(9), commit_id(1)}); },
       R"x({"code":"unknown_key","error":"signature check failed: UnknownKey(\"{DAVE}\")","next":")x" +
           kUnknownKeyNext + R"x("})x"},
      {"unknown key before an undecodable payload",
       [](DeciderRig&) {
         // The signature is made over this exact channel and payload, so the only things wrong are
         // the unknown key and the text that is not JSON. Getting `unknown_key` shows that the key
         // is looked up before the payload is decoded.
         return SequencerRequest{"ops/dave", "not json", dave().sign("ops/dave", "not json")};
       },
       R"x({"code":"unknown_key","error":"signature check failed: UnknownKey(\"{DAVE}\")","next":")x" +
           kUnknownKeyNext + R"x("})x"},
      {"signature over other bytes",
       [](DeciderRig& r) {
         // Starts from a fully valid request and then swaps the signature for one by the same key
         // on the same channel, but over other bytes. The key is known, so the answer must be
         // `bad_signature` and not `unknown_key`.
         SequencerRequest req = by(r, r.bob, "ops/bob", op::SetRef{kMain, commit_id(9), commit_id(1)});
         req.author_sig = r.bob.sign("ops/bob", "other bytes");
         return req;
       },
       R"x({"code":"bad_signature","error":"signature check failed: BadSignature","next":")x" + kBadSignatureNext +
           R"x("})x"},
      {"signature of another channel",
       [](DeciderRig& r) {
         // Here the payload is the signed one and only the channel differs. The signed channel
         // merely extends the submitted one, `ops/bobby` against `ops/bob`, so a comparison by
         // prefix would not be enough to refuse it.
         SequencerRequest req = by(r, r.bob, "ops/bob", op::SetRef{kMain, commit_id(9), commit_id(1)});
         req.author_sig = r.bob.sign("ops/bobby", req.payload);
         return req;
       },
       R"x({"code":"bad_signature","error":"signature check failed: BadSignature","next":")x" + kBadSignatureNext +
           R"x("})x"},
      {"scheme 3 is unsupported, not unknown",
       [](DeciderRig& r) {
         // Only the scheme number is changed after signing; the key id is still bob's trusted key.
         // The answer therefore names the scheme, under the code for a signature that fails rather
         // than the code for a missing key.
         SequencerRequest req = by(r, r.bob, "ops/bob", op::SetRef{kMain, commit_id(9), commit_id(1)});
         req.author_sig->scheme = 3;
         return req;
       },
       R"x({"code":"bad_signature","error":"signature check failed: UnsupportedScheme(3)","next":")x" +
           kBadSignatureNext + R"x("})x"},
      {"passkey without an accounts store",
       [](DeciderRig& r) {
         // Scheme 2 is recognised, unlike 3 in the row above, so the check goes on to look for the
         // credential. This rig has no accounts store to find `cred-1` in, and the answer is an
         // unknown key carrying that id.
         SequencerRequest req = by(r, r.bob, "ops/bob", op::SetRef{kMain, commit_id(9), commit_id(1)});
         req.author_sig->key_id = "cred-1";
         req.author_sig->scheme = 2;
         return req;
       },
       R"x({"code":"unknown_key","error":"signature check failed: UnknownKey(\"cred-1\")","next":")x" +
           kUnknownKeyNext + R"x("})x"},
      // 6.
      {"payload that is no ViewOp",
       [](DeciderRig& r) {
         // Valid JSON, correctly signed by a trusted key, so the signature steps pass and decoding
         // is what fails. The text is 20 characters long, and column 20 in the expected error is
         // its closing brace, where the object ends without a `kind`.
         std::string payload = R"x({"format_version":1})x";
         return SequencerRequest{"ops/bob", payload, r.bob.sign("ops/bob", payload)};
       },
       R"x({"code":"malformed_op","error":"payload did not decode as a ViewOp: Decode(\"missing field `kind` at line 1 column 20\")","next":"sign the bytes of a serialized ViewOp; `orvel submit` does this correctly"})x"},
      // 8.
      {"the same signed bytes again",
       [](DeciderRig& r) {
         // Repeats the op landed at seq 0, byte for byte. Its previous value is also out of date,
         // since main now exists, so the view's compare-and-swap would refuse it too. The
         // duplicate answer has to come first because it tells a retrying client which seq it
         // already holds.
         return by(r, r.bob, "ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt});
       },
       R"x({"code":"duplicate_submission","error":"these exact signed bytes already landed at seq 0","expected":"0","next":"if you are retrying, read `seq` from this response — it names the op you already have. If you meant a second, distinct change, sign a new op: two otherwise byte-identical ops are told apart by their scope."})x"},
      // 9.
      {"no scope where one is required",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::SetRef{kMain, commit_id(9), commit_id(1)}); },
       R"x({"actual":"{HEAD}","code":"scope_required","error":"this node admits only ops signed for its own log and a recent head","next":"read `log.node` and `log.head` from GET /api/view, put them in the op's `scope`, and sign that; `orvel submit` does it for you"})x",
       [](DeciderRig& r) { r.cells.require_scope->store(true); }},
      {"scope of another node, before a role mismatch",
       [](DeciderRig& r) {
         // Breaks two rules: the scope names dave's key instead of the node's, and the verdict is
         // in carol's name on bob's channel. The head in the scope is the current one, so the node
         // id is the only fault in the scope.
         ViewOp op = view_op(op::PostVerdict{"r1", "ops/carol", Verdict::Approve, ""});
         op.scope = OpScope{dave().key_hash(), r.head};
         return signed_request("ops/bob", op, r.bob);
       },
       R"x({"actual":"{NODE}","code":"foreign_scope","error":"this op was signed for another node's log","expected":"{DAVE}","next":"sign a scope naming this node; its id is in `actual` and in `log.node` of GET /api/view"})x"},
      {"scope without a head once entries were evicted",
       [](DeciderRig& r) {
         // The node id is right but no head is given. That is accepted while the window still
         // holds the whole log, as ScopeRules shows. With a capacity of 2, one of the three base
         // entries is gone, so the check can no longer tell from the window alone whether the op
         // is new.
         ViewOp op = view_op(op::SetRef{kMain, commit_id(9), commit_id(1)});
         op.scope = OpScope{r.node.key_hash(), std::nullopt};
         return signed_request("ops/bob", op, r.bob);
       },
       R"x({"actual":"{HEAD}","code":"stale_scope","error":"the op names no head, and this log has evicted entries since","expected":"a log with nothing evicted","next":")x" +
           kStaleNext + R"x("})x",
       nullptr, 2},
      {"scope naming a head the window does not hold",
       [](DeciderRig& r) {
         // Nothing has been evicted here, as the row keeps the default capacity. A head that is
         // named must still be found among the window's entries, and commit 77 is the hash of none
         // of them.
         ViewOp op = view_op(op::SetRef{kMain, commit_id(9), commit_id(1)});
         op.scope = OpScope{r.node.key_hash(), commit_id(77)};
         return signed_request("ops/bob", op, r.bob);
       },
       R"x({"actual":"{HEAD}","code":"stale_scope","error":"the head this op was signed against is no longer in the window","expected":"{C77}","next":")x" +
           kStaleNext + R"x(; a signature stays admissible only as long as the head it names does"})x"},
      // 10.
      {"verdict on another reviewer's behalf, before the key check",
       [](DeciderRig& r) {
         // Breaks steps 10 and 11 at once: the verdict speaks for ops/bob on the channel
         // ops/mallory, and alice's key is bound to ops/alice. The expected answer contrasts
         // reviewer and channel, which places the identity rule ahead of the key binding.
         return by(r, r.alice, "ops/mallory", op::PostVerdict{"r1", "ops/bob", Verdict::Approve, ""});
       },
       R"x({"actual":"ops/bob","code":"reviewer_mismatch","error":"a verdict's reviewer must be the channel it was signed on","expected":"ops/mallory","next":"resubmit on your own channel: `orvel verdict` signs on the reviewer name by construction"})x"},
      {"comment by another author",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::PostComment{"r1", "c1", "ops/carol", "hi"}); },
       R"x({"actual":"ops/carol","code":"reviewer_mismatch","error":"a comment's author must be the channel it was signed on","expected":"ops/bob","next":"resubmit on your own channel: `orvel comment` signs on the author name by construction"})x"},
      {"receipt for another viewer",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::ViewedReview{"r1", "ops/carol"}); },
       R"x({"actual":"ops/carol","code":"reviewer_mismatch","error":"a receipt's viewer must be the channel it was signed on","expected":"ops/bob","next":"resubmit on your own channel: `orvel viewed` signs on the viewer name by construction"})x"},
      {"countersignature by another operator",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::CountersignSnapshot{"acme", commit_id(5)}); },
       R"x({"actual":"acme","code":"reviewer_mismatch","error":"a countersignature's witness must be the operator of the channel it was signed on","expected":"ops","next":"resubmit on a channel belonging to that operator: `orvel witness` derives the witness from the channel by construction"})x"},
      {"vouch by another operator",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::WithdrawVouch{"acme", "zed", "gone"}); },
       R"x({"actual":"acme","code":"reviewer_mismatch","error":"a vouch's voucher must be the operator of the channel it was signed on","expected":"ops","next":"resubmit on a channel belonging to that operator: `orvel vouch` derives the voucher from the channel by construction"})x"},
      // 11.
      {"named key on another channel",
       [](DeciderRig& r) {
         // A review request has no author field to compare with the channel, so step 10 lets it
         // through and the key binding decides. Bob's key is unnamed, which is why rows about
         // other rules can use it without meeting this step.
         return by(r, r.alice, "ops/mallory", op::RequestReview{"r2", commit_id(2), {}, std::nullopt});
       },
       R"x({"actual":"ops/mallory","code":"channel_not_owned","error":"this key is bound to a different channel","expected":"ops/alice","next":"submit on the channel your key is bound to, or ask the operator to bind a key to the channel you want"})x"},
      // 12.
      {"provenance label from a client, before the kind's own rule",
       [](DeciderRig& r) {
         // A slash is itself reserved to the node, and both refusals carry the code `node_only`.
         // Only the error text tells them apart: it must speak of the provenance label, not of
         // slashing.
         ViewOp op = view_op(op::SlashApproval{"r1", "ops/bob", "why"});
         op.provenance = OpProvenance::PushTransport;
         return signed_request("ops/bob", op, r.bob);
       },
       R"x({"code":"node_only","error":"only the node may label an op with a push provenance","next":"submit without `provenance`: author-signed ops are the default class and need no label"})x"},
      {"reviewer assignment by a client",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::AssignReviewers{"r1", {"ops/carol"}}); },
       R"x({"code":"node_only","error":"only the node may assign reviewers","next":"request a review with an empty reviewer list and the node will draw them"})x"},
      {"review archiving by a client",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::ArchiveReview{"r1", false}); },
       R"x({"code":"node_only","error":"only the node may archive reviews","next":"nothing to do: archiving is retention, performed by the node"})x"},
      {"change creation by a client",
       [](DeciderRig& r) {
         // The owner matches the signing channel, so nothing is wrong with the identity. The kind
         // alone is refused when a client signs it.
         return by(r, r.bob, "ops/bob",
                   op::CreateChange{"ch2", "ops/bob", "ws2", commit_id(3), "k2", std::nullopt, {}});
       },
       R"x({"code":"node_only","error":"only the node may author physical workspace lifecycle operations","next":"call POST /api/workspace to create, or POST /api/workspace/archive with an owner-signed authorization to archive"})x"},
      // 13.
      {"create authorization signed by an unknown owner key",
       [](DeciderRig& r) {
         // Two signatures are in play: the node signs the op, and the owner signs an authorization
         // carried inside it. The node's signature is good, so the check reaches the inner one,
         // whose key the rig does not trust.
         op::CreateChange create{"ch2", "ops/dave", "ws2", commit_id(3), "k2", std::nullopt, {}};
         // The authorization repeats the fields of the create op, and the owner's signature covers
         // its encoding. Both are filled by position, so a field that differs between them would
         // make the signature fail for another reason than the one under test.
         CreateAuthorization auth{1, create.id, create.owner, create.workspace, create.base_revision,
                                  create.idempotency_key, create.cone};
         create.owner_sig = dave().sign("ops/dave", encode_create_authorization(auth));
         return by(r, r.node, "node/lifecycle", create);
       },
       R"x({"code":"unknown_key","error":"create owner signature check failed: UnknownKey(\"{DAVE}\")","next":"register the owner key, then retry the same signed create authorization"})x"},
      {"checkpoint of a change owned by another channel",
       [](DeciderRig& r) {
         // Alice signs on the channel her key is bound to, so step 11 passes. What fails is the
         // ownership of the change: the base state gives ch1 to ops/carol, which the answer
         // reports as `expected`.
         return by(r, r.alice, "ops/alice", op::CheckpointChange{"ch1", "ws-bound", commit_id(4), commit_id(3)});
       },
       R"x({"actual":"ops/alice","code":"channel_not_owned","error":"change ch1 is owned by a different channel","expected":"ops/carol","next":"sign the change operation on the owner channel reported in GET /api/view, or create a separate change"})x"},
      {"archive authorization with a bad owner signature",
       [](DeciderRig& r) {
         // Carol's signature is genuine but covers `x` instead of the archive authorization. The
         // code remains `unknown_key` for an owner signature that fails in this way; the reason,
         // BadSignature, appears only in the error text.
         return by(r, r.node, "node/lifecycle",
                   op::ArchiveChange{"ch1", "ws-bound", commit_id(3), "ops/carol", r.carol.sign("ops/carol", "x")});
       },
       R"x({"code":"unknown_key","error":"archive owner signature check failed: BadSignature","next":"register the owner key, then retry the same signed archive authorization"})x"},
      {"legacy move of a change-bound workspace",
       [](DeciderRig& r) {
         // Commit 3 is the revision ch1 was created on, so the stated previous value fits. The
         // refusal comes from ws-bound being tied to a change, not from a stale value.
         return by(r, r.bob, "ops/bob", op::SetWorkspaceHead{"ws-bound", commit_id(6), commit_id(3)});
       },
       R"x({"code":"workspace_state","error":"a change-bound workspace cannot be moved or removed through a legacy op","next":"use orvel checkpoint to publish a revision, or orvel workspace-archive to archive the bound workspace"})x"},
      {"slash by a client",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::SlashApproval{"r1", "ops/bob", "why"}); },
       R"x({"code":"node_only","error":"only the node may slash approvals","next":"ask the operator to run `orvel slash` with the node key"})x"},
      {"the node witnessing its own attestation",
       [](DeciderRig& r) { return by(r, r.node, "node", op::CountersignSnapshot{"node", commit_id(5)}); },
       R"x({"code":"node_only","error":"the node cannot witness its own ref-state attestation","next":"a witness is worth counting only because it is not the node that made the claim; have an independent operator cosign it"})x"},
      {"ref snapshot by a client",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::RecordRefSnapshot{RefSnapshot{}}); },
       R"x({"code":"node_only","error":"only the node may record ref snapshots","next":"read the latest snapshot from the view; the node attests its own ref-state"})x"},
      {"key binding by a client",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::BindKey{"ops", r.bob.key_hash(), std::nullopt}); },
       R"x({"code":"node_only","error":"only the node may bind or revoke operator keys","next":"ask the operator to record this binding with the node key"})x"},
      {"reviewers named where the node assigns them, before the protected-ref rule",
       [](DeciderRig& r) {
         // With the settings made below, this request breaks two policies: it names a reviewer
         // where the node assigns them, and it does so for a protected ref. The assignment rule
         // must answer.
         return by(r, r.bob, "ops/bob", op::RequestReview{"r2", commit_id(2), {"ops/carol"}, std::string(kMain)});
       },
       R"x({"code":"assignment_required","error":"this node assigns reviewers","next":"resubmit the same review with an empty reviewer list; the node draws them and returns the names in the response"})x",
       [](DeciderRig& r) {
         // Both policies are switched on, so the row can tell which is consulted first. The next
         // row sets only the protected list and gets the other answer to the same request.
         r.cells.require_assignment->store(true);
         write_file(r.dir.file("protected"), "acme/site.git:refs/heads/*\n");
         r.cells.protected_refs_path->set(r.dir.file("protected"));
       }},
      {"reviewers named on a protected ref",
       [](DeciderRig& r) {
         return by(r, r.bob, "ops/bob", op::RequestReview{"r2", commit_id(2), {"ops/carol"}, std::string(kMain)});
       },
       R"x({"code":"protected_ref","error":"acme/site.git:refs/heads/main is a protected ref","next":"resubmit with an empty reviewer list; on a protected ref only a node-drawn reviewer list is accepted"})x",
       [](DeciderRig& r) {
         // The first line shows that a line starting with `#` is skipped, and the second that a
         // trailing `*` matches by beginning: `acme/site.git:refs/heads/` begins main's key.
         write_file(r.dir.file("protected"), "# main and releases\nacme/site.git:refs/heads/*\n");
         r.cells.protected_refs_path->set(r.dir.file("protected"));
       }},
      {"protected-ref list gone",
       [](DeciderRig& r) {
         // The path set below names a file that is not created. A configured list that cannot be
         // read refuses the op instead of counting as an empty list, which would leave main
         // unprotected.
         return by(r, r.bob, "ops/bob", op::RequestReview{"r2", commit_id(2), {"ops/carol"}, std::string(kMain)});
       },
       R"x({"code":"policy_unavailable","error":"protected-ref list unreadable: No such file or directory (os error 2)","next":"this is an operator problem, not a client one: the gate fails closed rather than guessing. Retry after the operator restores the file"})x",
       [](DeciderRig& r) { r.cells.protected_refs_path->set(r.dir.file("missing")); }},
      {"protected-ref list with a line that is no ref key",
       [](DeciderRig& r) {
         // Main is matched by the first line of the list, yet the answer is not `protected_ref`.
         // One line that cannot be parsed makes the whole list unusable, and the error gives its
         // number.
         return by(r, r.bob, "ops/bob", op::RequestReview{"r2", commit_id(2), {"ops/carol"}, std::string(kMain)});
       },
       R"x({"code":"policy_unavailable","error":"protected-ref list unusable: line 2: a ref key is the repository, `:` and the ref name; a line is a ref key `owner/name.git:refs/heads/main`, or the beginning of one followed by `*`","next":"this is an operator problem, not a client one: the gate fails closed rather than guessing. Retry after the operator restores the file"})x",
       [](DeciderRig& r) {
         // The second line has a space where the `:` between repository and ref name belongs.
         write_file(r.dir.file("protected"), "acme/site.git:refs/heads/main\nacme/site.git refs/heads/main\n");
         r.cells.protected_refs_path->set(r.dir.file("protected"));
       }},
      // 14.
      {"deleting a protected ref",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::DeleteRef{kMain, commit_id(1)}); },
       R"x({"code":"ref_undeletable","error":"acme/site.git:refs/heads/main is protected and cannot be deleted","next":"delete a different ref, or ask the operator to remove this one from the protected-ref list"})x",
       [](DeciderRig& r) {
         // The blanks around the key are deliberate: the entry still has to match main, so
         // surrounding space is not part of it. There is no `*`, so the match is on the full key.
         write_file(r.dir.file("protected"), "  acme/site.git:refs/heads/main  \n");
         r.cells.protected_refs_path->set(r.dir.file("protected"));
         r.cells.require_review->store(true);
       }},
      {"moving a protected ref without approvals",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::SetRef{kMain, commit_id(2), commit_id(1)}); },
       R"x({"actual":"approval weight 0","code":"review_required","error":"acme/site.git:refs/heads/main is protected and this commit has approval weight 0, below the required 2","expected":"approval weight 2 for {C2}","next":"open a review naming this ref and commit (`orvel review ... --ref <repo:ref>`), obtain approvals from two distinct operators, then push again"})x",
       [](DeciderRig& r) {
         // A lone `*` is the empty beginning followed by the wildcard, so it covers any ref key,
         // main included.
         write_file(r.dir.file("protected"), "*\n");
         r.cells.protected_refs_path->set(r.dir.file("protected"));
         // Turns on the gate on moves. Commit 2 has an open review but no verdict, so its weight
         // of 0 is below the required 2 and the move is refused.
         r.cells.require_review->store(true);
       }},
      // 15.
      {"a submit where nothing is gated",
       [](DeciderRig& r) {
         // The op claims a basis of approval weight 2 out of 2, but this rig has no protected list
         // and no review requirement. A landing record asserts a review, so it is refused where
         // none is demanded, whatever basis it states.
         return by(r, r.bob, "ops/bob",
                   op::Submit{"r1", kMain, commit_id(2), commit_id(1),
                              Authorization{1, BasisApprovalWeight{2, 2}, {}}});
       },
       R"x({"code":"review_required","error":"acme/site.git:refs/heads/main is not gated on this node, so a landing record for it would assert a review that nothing performed","next":"move the ref with an ordinary `SetRef`, or ask the operator to protect this ref and enable `--require-review`"})x"},
      // 16.
      {"the view's compare-and-swap",
       [](DeciderRig& r) { return by(r, r.bob, "ops/bob", op::SetRef{kMain, commit_id(9), commit_id(8)}); },
       R"x({"actual":"{C1}","code":"stale_head","error":"compare-and-swap failed on acme/site.git:refs/heads/main","expected":"{C8}","next":"re-read GET /api/view for the current value, rebase your intent on it, and resubmit with the new prev"})x"},
      {"admitted",
       [](DeciderRig& r) {
         // The positive end of the table: with scope required, an op naming this node and its
         // current head, with the right previous value, passes through all steps. It keeps the
         // table from being satisfied by a check that refuses everything.
         ViewOp op = view_op(op::SetRef{kMain, commit_id(9), commit_id(1)});
         op.scope = r.scope();
         return signed_request("ops/bob", op, r.bob);
       },
       "ok", [](DeciderRig& r) { r.cells.require_scope->store(true); }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so neither landed ops nor policy settings leak from one row into the
    // next.
    DeciderRig rig(row.window_capacity);
    land_base(rig);
    // Runs after the base ops have landed, so a policy set here does not apply to them. The base
    // ops carry no scope, for example.
    if (row.prepare) row.prepare(rig);
    // Done per row because the head and the node key come from this rig. Reading through
    // `rig.head` needs at least one landed op, which the base state provides.
    const std::string expected = fill(row.expected, {{"DAVE", dave().key_id()},
                                                     {"NODE", rig.node.key_id()},
                                                     {"HEAD", digest_text(*rig.head)},
                                                     {"C1", digest_text(commit_id(1))},
                                                     {"C2", digest_text(commit_id(2))},
                                                     {"C8", digest_text(commit_id(8))},
                                                     {"C77", digest_text(commit_id(77))}});
    // Takes a full copy to compare against later. The guard returned by `lock_view` is a temporary
    // that ends with this statement, so the view is not held locked while the check below runs.
    const MaterializedView before = rig.decider->lock_view().view();
    EXPECT_EQ(rig.check(row.request(rig)), expected);
    EXPECT_EQ(rig.decider->lock_view().view(), before) << "a check changes nothing in the view";
  }
}

// Starts from an empty log, without the base state, and grows it one op at a time. Each later
// expectation depends on the ops landed before it, so the steps cannot be reordered.
TEST(AdmissionCheck, ScopeRules) {
  DeciderRig rig;
  ViewOp op = view_op(op::SetRef{kMain, commit_id(1), std::nullopt});
  // The node id is correct and the named head cannot exist yet, so the head is the only thing left
  // to refuse.
  op.scope = OpScope{rig.node.key_hash(), commit_id(1)};
  // A head on an empty log: the window holds none, and there is no newest entry.
  EXPECT_EQ(rig.check(signed_request("ops/bob", op, rig.bob)),
            fill(R"x({"code":"stale_scope","error":"the head this op was signed against is no longer in the window","expected":"{C1}","next":"re-read `log.head` from GET /api/view and sign a fresh op against it; a signature stays admissible only as long as the head it names does"})x",
                 {{"C1", digest_text(commit_id(1))}}));
  // No head while the window holds the whole log; no scope while none is required.
  op.scope->head.reset();
  // Same op as above with the head removed: now it is admitted and becomes entry 0, moving main to
  // commit 1.
  rig.land(signed_request("ops/bob", op, rig.bob));
  EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::SetRef{kMain, commit_id(2), commit_id(1)})), "ok");
  // The head of an entry the window holds.
  ViewOp next = view_op(op::SetRef{kMain, commit_id(2), commit_id(1)});
  // Names the head left by entry 0. Landing this op makes entry 1 the newest, which the last step
  // needs.
  next.scope = rig.scope();
  rig.land(signed_request("ops/bob", next, rig.bob));
  next = view_op(op::SetRef{kMain, commit_id(3), commit_id(2)});
  // Entry 0 is no longer the newest, but the window still holds it. A scope needs a recent head,
  // not the latest one, so ops landing between signing and submitting do not spoil a signature.
  next.scope = OpScope{rig.node.key_hash(), entry_hash(rig.entries[0])};
  EXPECT_EQ(rig.check(signed_request("ops/bob", next, rig.bob)), "ok");
}

TEST(AdmissionCheck, NodeSignedOpsMeetTheRoleRulesButNotTheClientOnlyOnes) {
  DeciderRig rig;
  // Gives the ops below a review r1 without any approval. The node's slash therefore passes the
  // role rules and is refused only by the view, with `review_state` instead of `node_only`.
  land_base(rig);
  // The node is recognised by its key, whatever the channel.
  EXPECT_EQ(rig.check(by(rig, rig.node, "ops/bob", op::SlashApproval{"r1", "ops/bob", "why"})),
            R"x({"code":"review_state","error":"ops/bob has no approval to slash on r1","next":"read GET /api/view `reviews` for this id's current state; a review that is already assigned, complete, or archived does not accept the op you sent"})x");
  // Signing with the node key gives no right to speak for a reviewer: the channel must still match
  // the name in the verdict.
  EXPECT_EQ(rig.check(by(rig, rig.node, "node/assign", op::PostVerdict{"r1", "ops/bob", Verdict::Approve, ""})),
            R"x({"actual":"ops/bob","code":"reviewer_mismatch","error":"a verdict's reviewer must be the channel it was signed on","expected":"node/assign","next":"resubmit on your own channel: `orvel verdict` signs on the reviewer name by construction"})x");
  // A provenance label from the node passes; RecordProvenance without one from anybody.
  ViewOp labelled = view_op(op::SetRef{"acme/site.git:refs/heads/dev", commit_id(1), std::nullopt});
  // The same label that a client is refused for. The op is signed by the node on a person's
  // channel, `git/alice`, so it is the key and not the channel that permits it.
  labelled.provenance = OpProvenance::PushTransport;
  EXPECT_EQ(rig.check(signed_request("git/alice", labelled, rig.node)), "ok");
  // Despite its name, this kind is not tied to the provenance label and is open to clients; bob
  // signs it without a label.
  EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::RecordProvenance{"acme/site", "license", "MIT"})), "ok");
  // A node-signed creation without an owner signature goes straight to the view.
  EXPECT_EQ(rig.check(by(rig, rig.node, "node/lifecycle",
                         op::CreateChange{"ch2", "ops/bob", "ws2", commit_id(3), "k2", std::nullopt, {}})),
            "ok");
  // A checkpoint of a change the view does not hold is the view's to refuse.
  EXPECT_EQ(rig.check(by(rig, rig.alice, "ops/alice", op::CheckpointChange{"nope", "ws", commit_id(4), commit_id(3)})),
            R"x({"code":"change_state","error":"no such change nope","next":"read GET /api/view `changes` for the current owner, workspace and revision; use a new change id or checkpoint from the reported revision"})x");
}

// Covers what happens once an owner signature is present in a node-signed op: it must verify, its
// key must be allowed on the owner's channel, and its scheme must be Ed25519.
TEST(AdmissionCheck, OwnerSignaturesOfWorkspaceLifecycle) {
  DeciderRig rig;
  op::CreateChange create{"ch2", "ops/alice", "ws2", commit_id(3), "k2", std::nullopt, {"src/"}};
  CreateAuthorization auth{1, create.id, create.owner, create.workspace, create.base_revision, create.idempotency_key,
                           create.cone};
  // The owner signs on the owner's channel, not on the node's lifecycle channel that carries the
  // op. The encoded authorization includes the cone, here `src/`, so the signature covers that as
  // well.
  create.owner_sig = rig.alice.sign("ops/alice", encode_create_authorization(auth));
  // Landed, not merely checked, because the archive cases below need ch2 to exist with ops/alice
  // as owner and commit 3 as its revision.
  rig.land("node/lifecycle", create, rig.node);

  // A valid owner signature by a key named for another channel.
  op::CreateChange other{"ch3", "ops/carol", "ws3", commit_id(3), "k3", std::nullopt, {}};
  CreateAuthorization other_auth{1, other.id, other.owner, other.workspace, other.base_revision,
                                 other.idempotency_key, other.cone};
  // The signature verifies, since alice signs exactly the channel and bytes that are checked. What
  // remains is the binding of her key to ops/alice, so the answer is `channel_not_owned` rather
  // than a signature failure.
  other.owner_sig = rig.alice.sign("ops/carol", encode_create_authorization(other_auth));
  EXPECT_EQ(rig.check(by(rig, rig.node, "node/lifecycle", other)),
            R"x({"actual":"ops/carol","code":"channel_not_owned","error":"this key is bound to a different channel","expected":"ops/alice","next":"submit on the channel your key is bound to, or ask the operator to bind a key to the channel you want"})x");

  // The owner archives with a signature over the archive authorization.
  ArchiveAuthorization archive{1, "ch2", "ws2", commit_id(3)};
  // Change, workspace and revision in the op equal those in the signed authorization. This is only
  // checked and not landed, so ch2 is still unarchived for the passkey case that follows.
  EXPECT_EQ(rig.check(by(rig, rig.node, "node/lifecycle",
                         op::ArchiveChange{"ch2", "ws2", commit_id(3), "ops/alice",
                                           rig.alice.sign("ops/alice", encode_archive_authorization(archive))})),
            "ok");
  // A passkey owner signature is not an Ed25519 one.
  Witness passkey = rig.alice.sign("ops/alice", encode_archive_authorization(archive));
  // Key and signature bytes are those just accepted; only the scheme number differs. An op's
  // author may use scheme 2, as the passkey row shows by getting as far as the credential lookup,
  // but an owner signature may not.
  passkey.scheme = 2;
  EXPECT_EQ(rig.check(by(rig, rig.node, "node/lifecycle",
                         op::ArchiveChange{"ch2", "ws2", commit_id(3), "ops/alice", passkey})),
            R"x({"code":"unknown_key","error":"archive owner signature check failed: UnsupportedScheme(2)","next":"register the owner key, then retry the same signed archive authorization"})x");
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

// Every ref op names a ref git can store: a hostile name is refused with the
// rule it breaks and lands nothing, whoever signs it.
TEST(AdmissionCheck, RefNamesGitCannotStoreAreRefused) {
  // The same advice is expected for each case below, whichever rule is broken; only the error text
  // varies.
  const std::string next =
      "name the ref `owner/name.git:refs/...`: a repository name of letters, digits, `-`, `.` and `_` pieces, and a "
      "ref name `git check-ref-format` accepts";
  // Pairs of a name and the rule it must be refused under. The first name needs an explicit
  // length: 26 characters up to `a`, the NUL, then four more make 31. Without it the string would
  // stop at the NUL and become the valid name `refs/heads/a`. The long name has 300 * 1024
  // letters, far beyond the limit of 1024 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("team/site.git:refs/heads/a\0evil", 31), "a ref name holds no control character"},
      {"team/site.git:refs/heads/a\x01", "a ref name holds no control character"},
      {"team/site.git:refs/heads/a..b", "a ref name holds no `..`"},
      {"team/site.git:-refs/heads/x", "a ref name does not begin with `-`"},
      {"team/site.git:refs/heads/a@{1}", "a ref name holds no `@{`"},
      {"team/site.git:refs/heads/x.lock", "no component of a ref name ends with `.lock`"},
      {"team/site.git:", "a ref name is not empty"},
      {"team/site.git:refs/heads/x/", "a ref name neither begins nor ends with `/` and holds no `//`"},
      {"team/site.git:refs/heads/" + std::string(300 * 1024, 'a'), "a ref name is at most 1024 bytes"},
      {"../../etc.git:refs/heads/main", "a repository name piece does not begin with `.`"},
      {"/abs.git:refs/heads/main", "a repository name does not begin with `/`"},
      {"team/site.git/objects.git:refs/heads/main",
       "a repository never lies inside another: only the last piece ends in `.git`"},
  };
  DeciderRig rig;
  // Puts one good ref into the view, so the comparison at the end is against a view with content,
  // and the last expectations have a value to move from.
  rig.land("ops/bob", op::SetRef{"team/site.git:refs/heads/main", commit_id(1), std::nullopt}, rig.bob);
  const MaterializedView before = rig.decider->lock_view().view();
  for (const auto& [name, rule] : cases) {
    // Cuts the name to 60 characters, as one case is over 300,000 long, and prints it with control
    // bytes escaped so that a failure message stays readable.
    SCOPED_TRACE(::testing::PrintToString(name.substr(0, 60)));
    // The error and the advice go through the JSON library, which does the quoting and escaping.
    // The answer quotes the rule and not the offending name.
    const std::string expected = R"({"code":"malformed_op","error":)" +
                                 nlohmann::json("the op names a ref git cannot store: " + rule).dump() +
                                 R"(,"next":)" + nlohmann::json(next).dump() + "}";
    EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::SetRef{name, commit_id(2), std::nullopt})), expected);
    // Deleting is refused as well, with the same answer, so the rule covers the name itself and
    // not just giving it a value. The reserved HEAD names in the next test differ on this point.
    EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::DeleteRef{name, std::nullopt})), expected);
    // The hook's and reconciliation's ops are signed by the node: no exemption.
    EXPECT_EQ(rig.check(by(rig, rig.node, "git/alice", op::SetRef{name, commit_id(2), std::nullopt})), expected);
  }
  EXPECT_EQ(rig.decider->lock_view().view(), before);
  // Names git stores, and names outside every repository, pass.
  EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::SetRef{"team/site.git:refs/heads/main", commit_id(2), commit_id(1)})),
            "ok");
  // A name without `:` belongs to no repository, so the rules for repository and ref names do not
  // apply to it.
  EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::SetRef{"plain", commit_id(2), std::nullopt})), "ok");
}

// A branch named HEAD is one git stores but reads as the repository's HEAD:
// no op may give it (or a proposal onto it) a value, whoever signs it; one
// made before the rule can still be deleted.
TEST(AdmissionCheck, ABranchNamedHeadTakesNoValue) {
  // Expected for all four cases, so it mentions both reserved names even where only one is
  // involved.
  const std::string next = "name the branch anything but `HEAD` or `@`, e.g. `main`";
  const std::pair<std::string, std::string> cases[] = {
      {"team/site.git:refs/heads/HEAD",
       "no branch is named `HEAD`: git reads that name as the repository's own HEAD, so the branch would stand in "
       "for HEAD on every page and in every clone"},
      {"team/site.git:refs/for/HEAD/fix",
       "no proposal targets a branch named `HEAD`: git reads that name as the repository's own HEAD"},
      {"team/site.git:refs/heads/@",
       "no branch is named `@`: git reads `@` as HEAD, so the branch could never be named on a command line or in a "
       "page's address"},
      {"team/site.git:refs/for/@/fix", "no proposal targets a branch named `@`: git reads `@` as HEAD"},
  };
  DeciderRig rig;
  for (const auto& [name, rule] : cases) {
    SCOPED_TRACE(name);
    // The wording differs from that for names git cannot store: these are valid for git, and the
    // node reserves them. The code is `malformed_op` in both cases.
    const std::string expected = R"({"code":"malformed_op","error":)" +
                                 nlohmann::json("the op names a ref the node keeps free: " + rule).dump() +
                                 R"(,"next":)" + nlohmann::json(next).dump() + "}";
    EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::SetRef{name, commit_id(2), std::nullopt})), expected);
    EXPECT_EQ(rig.check(by(rig, rig.node, "git/alice", op::SetRef{name, commit_id(2), std::nullopt})), expected);
    // A submit also gives a ref a value, so it must meet the same rule. Nothing is gated on this
    // rig, yet the answer is about the name and not `review_required`, so the name is judged
    // before the gate.
    EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob",
                           op::Submit{"r1", name, commit_id(2), std::nullopt,
                                      Authorization{1, BasisApprovalWeight{0, 0}, {}}})),
              expected);
  }
  EXPECT_TRUE(rig.decider->lock_view().view().refs.empty());
  const std::string head = "team/site.git:refs/heads/HEAD";
  // Puts the name into the view without the admission check, standing in for a ref made before the
  // rule existed. Going through the check would be refused, as the loop above has shown.
  rig.apply_unchecked("ops/bob", op::SetRef{head, commit_id(1), std::nullopt}, rig.bob);
  EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::DeleteRef{head, commit_id(1)})), "ok");
  // `HEADS` merely begins with the reserved word. It must pass, because the rule compares the
  // whole branch name.
  EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::SetRef{"team/site.git:refs/heads/HEADS", commit_id(2),
                                                                std::nullopt})),
            "ok");
}

// A log written before the rule replays as it did: the view keeps the name,
// and only new ops are held to the rule.
TEST(AdmissionCheck, ALogHoldingSuchANameStillReplays) {
  DeciderRig rig;
  // The length of 28 keeps the NUL inside the name: 26 characters, the NUL and `b`. A plain
  // literal would end at `a` and the test would hold no bad name at all.
  const std::string bad("team/site.git:refs/heads/a\0b", 28);
  rig.apply_unchecked("ops/bob", op::SetRef{bad, commit_id(1), std::nullopt}, rig.bob);
  // Looks the name up with its NUL, so the view has to keep all the bytes and not a shortened
  // form.
  EXPECT_EQ(rig.decider->lock_view().view().refs.count(bad), 1u);
  // Being present in the view gives the name no exemption: even its deletion is refused, although
  // the previous value is right.
  EXPECT_NE(rig.check(by(rig, rig.bob, "ops/bob", op::DeleteRef{bad, commit_id(1)})), "ok");
  // The part before the NUL is a valid name of its own. Creating it with no previous value
  // succeeds only if the view treats it as a different ref from the one holding the NUL.
  EXPECT_EQ(rig.check(by(rig, rig.bob, "ops/bob", op::SetRef{"team/site.git:refs/heads/a", commit_id(2), std::nullopt})),
            "ok");
}

}  // namespace
}  // namespace orvel::testing
