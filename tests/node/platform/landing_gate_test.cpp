// The landing gate through the admission check: owners, approval weight,
// Submit authorizations, and policy files that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "decider_fixture.h"
#include "node/platform/grant_source.h"
#include "node/platform/landing_gate.h"
#include "node/platform/protected_refs.h"
#include "node/platform/refusal.h"
#include "view/signed_payloads.h"

namespace orvel::testing {
namespace {

TEST(ProtectedRefsFile, Grammar) {
  struct Case {
    std::string file;
    std::string ref;
    bool protected_;
  };
  const std::vector<Case> cases = {
      {"acme/site.git:refs/heads/main\n", "acme/site.git:refs/heads/main", true},
      {"acme/site.git:refs/heads/main\n", "acme/site.git:refs/heads/main2", false},
      {"acme/site.git:refs/heads/*\n", "acme/site.git:refs/heads/", true},
      {"acme/site.git:refs/heads/*\n", "acme/site.git:refs/heads/x/y", true},
      {"acme/site.git:refs/heads/*\n", "acme/site.git:refs/tags/v1", false},
      {"*\n", "anything:at all", true},
      {"*", "", true},
      {"#acme/site.git:refs/heads/main\n", "acme/site.git:refs/heads/main", false},
      {"  # acme/site.git:refs/heads/main\n", "acme/site.git:refs/heads/main", false},
      {" \t acme/site.git:refs/heads/main \r\n", "acme/site.git:refs/heads/main", true},
      {"\u00a0acme/site.git:refs/heads/main\u3000\n", "acme/site.git:refs/heads/main", true},
      {"\n\n   \nacme/site.git:refs/heads/dev\nacme/site.git:refs/heads/main", "acme/site.git:refs/heads/main", true},
      {"acme/site.git:refs/heads/ma*n\n", "acme/site.git:refs/heads/main", false},
      {"acme/site.git:refs/heads/ma*n\n", "acme/site.git:refs/heads/ma*n", true},
      {"", "acme/site.git:refs/heads/main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.ref);
    EXPECT_EQ(protected_refs_cover(c.file, c.ref), c.protected_);
  }
}

// A line that is no rule would match nothing while the operator believes the
// ref protected: it is a fault of the file, named by its line.
TEST(ProtectedRefsFile, ALineThatIsNoRefKeyIsAFault) {
  struct Case {
    std::string file;
    std::optional<size_t> line;  // nothing: every line is a rule
    std::string what;
  };
  const std::vector<Case> cases = {
      {"# protected\n\nacme/site.git:refs/heads/main\n *\nacme/*\nacme/site.git:refs/tags/*\nacme/site.git:r*\n",
       std::nullopt, ""},
      {"acme/site.git refs/heads/main\n", 1, "a ref key is the repository, `:` and the ref name"},
      {"acme/site.git:refs/heads/main\nacme/site:refs/heads/main\n", 2, "the repository is named with its `.git`"},
      {"# main\n\nacme/site.git:main\n", 3, "a full ref name begins with `refs/`"},
      {"acme/site.git:refs/heads/ma*n\n", 1, ""},
      {"acme/site.git:heads/*\n", 1, "a ref name begins with `refs/`"},
      {"acme/ site*\n", 1, "no ref key begins with `acme/ site`"},
      {"a/b.git/c.git:refs/heads/main\n", 1, ""},
      {"ok/x.git:refs/heads/main\n\xff\n", 2, "not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::optional<ProtectedRefsFault> fault = protected_refs_fault(c.file);
    ASSERT_EQ(fault.has_value(), c.line.has_value()) << (fault ? fault->what : "");
    if (!fault) continue;
    EXPECT_EQ(fault->line, *c.line);
    if (!c.what.empty()) {
      EXPECT_EQ(fault->what, c.what);
    }
  }
}

TEST(LandingGate, AuthorizationSummary) {
  EXPECT_EQ(authorization_summary(Authorization{1, BasisOwnerLanded{"alice"}, {}}),
            "landed by owner alice with 0 approver(s)");
  EXPECT_EQ(authorization_summary(Authorization{1, BasisOwnerApproved{"bob"}, {commit_id(1)}}),
            "approved by owner bob with 1 approver(s)");
  EXPECT_EQ(authorization_summary(Authorization{1, BasisApprovalWeight{2, 3}, {commit_id(1), commit_id(2)}}),
            "approval weight 3 against a required 2 with 2 approver(s)");
}

// A node with main protected, --require-review, an ACL file for the ownership
// gate, main at commit 1, and the node's key bindings for alice (ops/alice),
// bob (bob/x) and carol (carol/y).
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(rig.dir.file("protected"), "acme/site.git:refs/heads/main\n");
    rig.cells.protected_refs_path->set(rig.dir.file("protected"));
    acl("ops/alice acme/site own\nbob/x acme/site write\n");
    rig.cells.ownership_acl->set(*load_acl_file(rig.dir.file("acl"), 0, stderr));
    rig.land("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);
    rig.land("node", op::BindKey{"ops", rig.alice.key_hash(), std::string("ops/alice")}, rig.node);
    rig.land("node", op::BindKey{"bob", rig.bob.key_hash(), std::string("bob/x")}, rig.node);
    rig.land("node", op::BindKey{"carol", rig.carol.key_hash(), std::string("carol/y")}, rig.node);
    rig.cells.require_review->store(true);
  }
  // Replaces the ACL by rename: in force at the next decision, where a file
  // emptied in place is first set aside for a second (policy_file.h).
  void acl(const std::string& text) {
    write_file(rig.dir.file("acl.new"), text);
    std::filesystem::rename(rig.dir.file("acl.new"), rig.dir.file("acl"));
  }

  std::string set_main(const Signer& s, std::string channel, unsigned to, std::optional<OpProvenance> p = {}) {
    ViewOp op = view_op(op::SetRef{kMain, commit_id(to), commit_id(1)});
    op.provenance = p;
    return rig.check(signed_request(std::move(channel), op, s));
  }
  std::string submit(const Signer& s, std::string channel, std::string review, unsigned to, Authorization a) {
    return rig.check(signed_request(std::move(channel),
                                    view_op(op::Submit{std::move(review), kMain, commit_id(to), commit_id(1), a}), s));
  }
  // Review `id` of commit `to` on main, requested by carol; on a protected
  // ref the node assigns the reviewers.
  void request_review(std::string id, unsigned to, std::vector<std::string> reviewers) {
    rig.land("carol/y", op::RequestReview{id, commit_id(to), {}, std::string(kMain)}, rig.carol);
    rig.land("node/assign", op::AssignReviewers{id, std::move(reviewers)}, rig.node);
  }
  void approve(const Signer& s, std::string reviewer, std::string id) {
    rig.land(reviewer, op::PostVerdict{std::move(id), reviewer, Verdict::Approve, ""}, s);
  }

  DeciderRig rig;
};

TEST_F(GateTest, AnOwnerLandsDirectly) {
  EXPECT_EQ(set_main(rig.alice, "ops/alice", 2), "ok");
  request_review("r1", 2, {"carol/y"});
  EXPECT_EQ(submit(rig.alice, "ops/alice", "r1", 2, Authorization{1, BasisOwnerLanded{"ops/alice"}, {}}), "ok");
  // A push through the node's git gateway names the pusher in its channel.
  EXPECT_EQ(set_main(rig.node, "git/ops/alice", 2, OpProvenance::PushTransport), "ok");
}

TEST_F(GateTest, OneOwnerApprovalSufficesOnAnOwnedRepository) {
  request_review("r1", 2, {"ops/alice", "carol/y"});
  approve(rig.alice, "ops/alice", "r1");
  // carol has not voted; the review is not approved as a whole.
  EXPECT_EQ(set_main(rig.carol, "carol/y", 2), "ok");
  // A Submit names the owner's key as the log bound it at the verdict.
  const Authorization owner_approved{1, BasisOwnerApproved{"ops/alice"}, {rig.alice.key_hash()}};
  EXPECT_EQ(submit(rig.carol, "carol/y", "r1", 2, owner_approved), "ok");
  // Without the approver the authorization is not the gate's.
  const Authorization bare{1, BasisOwnerApproved{"ops/alice"}, {}};
  EXPECT_EQ(submit(rig.carol, "carol/y", "r1", 2, bare),
            fill(R"x({"actual":"{\"format_version\":1,\"basis\":{\"OwnerApproved\":{\"owner\":\"ops/alice\"}},\"approvers\":[]}","code":"review_required","error":"the authorization on this submit is not the one acme/site.git:refs/heads/main's gate produced: it admits this landing as approved by owner ops/alice with 1 approver(s), and the submit claims approved by owner ops/alice with 0 approver(s)","expected":"{GATE}","next":"sign and resubmit with the authorization in `expected`, verbatim. It is the gate's own answer and a client cannot assert it"})x",
                 {{"GATE", [&] {
                     std::string text = encode_authorization(owner_approved);
                     std::string escaped;
                     for (char c : text) {
                       if (c == '"') escaped += '\\';
                       escaped += c;
                     }
                     return escaped;
                   }()}}));
}

TEST_F(GateTest, WithoutOwnerAssentTheLandingIsRefused) {
  const std::string owner_next =
      "have an owner of this repository approve a review naming this ref and commit, or land it as an owner "
      "yourself. An owner submitting directly must have their key bound to their name in the trusted-keys file, "
      "or the node cannot tell the key is theirs";
  auto refusal = [&](const std::string& actual, const std::string& next, unsigned to = 2) {
    const std::string expected_assent = "owner assent for " + digest_text(commit_id(to));
    return R"x({"actual":")x" + actual +
           R"x(","code":"review_required","error":"acme/site.git:refs/heads/main is protected and acme/site is owned; no owner has assented to this commit","expected":")x" +
           expected_assent + R"x(","next":")x" + next + R"x("})x";
  };
  // A key the trusted-keys file does not name.
  EXPECT_EQ(set_main(rig.carol, "carol/y", 2),
            refusal("a landing by an identity the node cannot resolve to an ACL user", owner_next));
  // A named key whose name owns nothing.
  rig.write_keys("ops/alice " + rig.alice.public_hex() + "\nbob/x " + rig.bob.public_hex() + "\n" +
                 rig.carol.public_hex() + "\n");
  EXPECT_EQ(set_main(rig.bob, "bob/x", 2), refusal("a landing by bob/x, who does not own acme/site", owner_next));
  // A signed push names a certificate key, not an ACL user.
  EXPECT_EQ(set_main(rig.node, "key/ops/alice", 2, OpProvenance::PushCertified),
            refusal("a landing by an identity the node cannot resolve to an ACL user",
                    "a signed push cannot assert repository ownership: its channel names the push certificate's key "
                    "rather than an ACL user. Push without `--signed`, or have an owner approve a review naming this "
                    "ref and commit"));
  // An approval of another commit is no assent to this one; a slashed one is none either.
  request_review("r1", 3, {"ops/alice"});
  approve(rig.alice, "ops/alice", "r1");
  EXPECT_NE(set_main(rig.carol, "carol/y", 2), "ok");
  EXPECT_EQ(set_main(rig.carol, "carol/y", 3), "ok");
  rig.land("node", op::SlashApproval{"r1", "ops/alice", "conflict"}, rig.node);
  EXPECT_EQ(set_main(rig.carol, "carol/y", 3),
            refusal("a landing by an identity the node cannot resolve to an ACL user", owner_next, 3));
}

TEST_F(GateTest, ExpiredOwnGrantLeavesTheRepositoryUnowned) {
  acl("ops/alice acme/site own until=1\n");
  EXPECT_EQ(set_main(rig.alice, "ops/alice", 2),
            fill(R"x({"actual":"approval weight 0","code":"review_required","error":"acme/site.git:refs/heads/main is protected and this commit has approval weight 0, below the required 2","expected":"approval weight 2 for {C2}","next":"open a review naming this ref and commit (`orvel review ... --ref <repo:ref>`), obtain approvals from two distinct operators, then push again"})x",
                 {{"C2", digest_text(commit_id(2))}}));
}

TEST_F(GateTest, ApprovalWeightOnAnUnownedRepository) {
  // Under an ACL a reviewer counts while it may read the repository.
  acl("ops/alice acme/site write\nbob/x acme/site read\nbob/z acme/site read\ncarol/y acme/site read\n");
  // Two channels of one operator weigh 1.
  request_review("r1", 2, {"bob/x", "bob/z"});
  approve(rig.bob, "bob/x", "r1");
  approve(rig.bob, "bob/z", "r1");
  EXPECT_EQ(set_main(rig.carol, "carol/y", 2),
            fill(R"x({"actual":"approval weight 1","code":"review_required","error":"acme/site.git:refs/heads/main is protected and this commit has approval weight 1, below the required 2","expected":"approval weight 2 for {C2}","next":"open a review naming this ref and commit (`orvel review ... --ref <repo:ref>`), obtain approvals from two distinct operators, then push again"})x",
                 {{"C2", digest_text(commit_id(2))}}));
  // Two operators, and the review approved as a whole.
  request_review("r2", 2, {"bob/x", "carol/y"});
  approve(rig.bob, "bob/x", "r2");
  EXPECT_NE(set_main(rig.alice, "ops/alice", 2), "ok") << "one reviewer has not voted";
  approve(rig.carol, "carol/y", "r2");
  EXPECT_EQ(set_main(rig.alice, "ops/alice", 2), "ok");

  // A Submit lists the approvers' bound keys in reviewer order, exactly.
  const Authorization gate{1, BasisApprovalWeight{2, 2}, {rig.bob.key_hash(), rig.carol.key_hash()}};
  EXPECT_EQ(submit(rig.alice, "ops/alice", "r2", 2, gate), "ok");
  const Authorization reordered{1, BasisApprovalWeight{2, 2}, {rig.carol.key_hash(), rig.bob.key_hash()}};
  const std::string refused = submit(rig.alice, "ops/alice", "r2", 2, reordered);
  const Refusal r = refusal_from_text(refused);
  EXPECT_EQ(r.code, "review_required");
  EXPECT_EQ(r.expected, encode_authorization(gate));
  EXPECT_EQ(r.actual, encode_authorization(reordered));
  // A Submit naming the review of one operator carries that review's weight alone.
  EXPECT_EQ(refusal_from_text(submit(rig.alice, "ops/alice", "r1", 2, gate)).error,
            "acme/site.git:refs/heads/main is protected and this commit has approval weight 1, below the required 2");
}

// The accounts' grants as the store would give them.
class FixedAccountGrants final : public AccountGrantSource {
 public:
  std::vector<AccountGrant> grants;
  AccountChannels channels;
  std::vector<AccountGrant> account_grants() const override { return grants; }
  AccountChannels account_channels() const override { return channels; }
};

// Under an ACL an approval counts only while its reviewer may still act on
// the repository (holds `read` there, from the file or as an account), at
// every decision; the Authorization still states the weight the log proves.
TEST_F(GateTest, AnApprovalCountsOnlyWhileItsReviewerMayActOnTheRepository) {
  acl("bob/x acme/site write\ncarol/y acme/site read\nops/alice acme/site write\n");
  rig.cells.grant_source->set_acl(rig.cells.ownership_acl->get());
  auto accounts = std::make_shared<FixedAccountGrants>();
  rig.cells.grant_source->attach_accounts(accounts);
  request_review("r1", 2, {"bob/x", "carol/y"});
  approve(rig.bob, "bob/x", "r1");
  approve(rig.carol, "carol/y", "r1");
  const Authorization both{1, BasisApprovalWeight{2, 2}, {rig.bob.key_hash(), rig.carol.key_hash()}};
  EXPECT_EQ(set_main(rig.alice, "ops/alice", 2), "ok");
  EXPECT_EQ(submit(rig.alice, "ops/alice", "r1", 2, both), "ok");

  const std::string without_carol =
      "acme/site.git:refs/heads/main is protected and this commit has approval weight 1, below the required 2; not "
      "counted, as the ACL no longer lets them act on acme/site: carol/y";
  struct Case {
    const char* acl;
    std::vector<AccountGrant> issued;
    std::string refusal;  // empty: lands
  } cases[] = {
      {"bob/x acme/site write\nops/alice acme/site write\n", {}, without_carol},
      {"bob/x acme/site write\ncarol/y other/repo write\n", {}, without_carol},
      {"bob/x acme/site write\ncarol/y acme/site read until=1\n", {}, without_carol},
      {"bob/x acme/site write\ncarol @node auditor\n", {}, without_carol},
      {"bob/x acme/site write\ncarol/y * read\n", {}, ""},
      {"bob/x acme/site write\n", {{"carol", "acme/site read"}}, ""},
      {"bob/x acme/site write\n", {{"carol", "acme/site propose"}}, ""},
      {"bob/x acme/site write\n", {{"carol", "other/repo write"}}, without_carol},
      {"bob/x acme/site write\ncarol/y acme/site read\n", {}, ""},
  };
  accounts->channels = {{"carol", {"carol/y"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acl);
    acl(c.acl);
    accounts->grants = c.issued;
    const std::string pushed = set_main(rig.alice, "ops/alice", 2);
    const std::string submitted = submit(rig.alice, "ops/alice", "r1", 2, both);
    if (c.refusal.empty()) {
      EXPECT_EQ(pushed, "ok");
      EXPECT_EQ(submitted, "ok");
      continue;
    }
    const Refusal r = refusal_from_text(pushed);
    EXPECT_EQ(r.code, "review_required");
    EXPECT_EQ(r.error, c.refusal);
    EXPECT_EQ(r.actual, "approval weight 1");
    EXPECT_EQ(refusal_from_text(submitted).error, c.refusal);
  }

  // Three operators approve and one loses its grant: two still count, and
  // the record states the three approvals the log holds.
  request_review("r2", 2, {"bob/x", "carol/y", "ops/alice"});
  approve(rig.bob, "bob/x", "r2");
  approve(rig.carol, "carol/y", "r2");
  approve(rig.alice, "ops/alice", "r2");
  acl("bob/x acme/site write\nops/alice acme/site write\n");
  accounts->grants.clear();
  const Authorization three{1, BasisApprovalWeight{2, 3},
                            {rig.bob.key_hash(), rig.carol.key_hash(), rig.alice.key_hash()}};
  EXPECT_EQ(submit(rig.alice, "ops/alice", "r2", 2, three), "ok");
}

TEST_F(GateTest, ApproversWithoutALiveKeyCannotBeNamed) {
  acl("# nobody owns a repository\nbob/x acme/site read\ncarol/y acme/site read\n");
  request_review("r1", 2, {"bob/x", "carol/y"});
  rig.land("node", op::RevokeKey{rig.bob.key_hash(), "lost"}, rig.node);
  approve(rig.bob, "bob/x", "r1");
  approve(rig.carol, "carol/y", "r1");
  const uint64_t verdict_seq = rig.entries.size() - 2;
  // A SetRef needs no approver list; a Submit does.
  EXPECT_EQ(set_main(rig.alice, "ops/alice", 2), "ok");
  const Refusal r = refusal_from_text(
      submit(rig.alice, "ops/alice", "r1", 2, Authorization{1, BasisApprovalWeight{2, 2}, {}}));
  EXPECT_EQ(r.code, "review_required");
  EXPECT_EQ(r.error, "this landing cannot name its approvers: no key the log binds to bob/x was live at seq " +
                         std::to_string(verdict_seq) + "; that reviewer needs a fresh key and a fresh verdict");
  EXPECT_EQ(r.next,
            "a merge records who approved it as actor ids, which it reads from the log's own key bindings. Ask the "
            "operator to bind that reviewer's key (`orvel bind-key`), then merge again");
}

TEST_F(GateTest, PolicyFilesThatCannotBeReadFailClosed) {
  const std::string next_unreadable =
      "this is an operator problem, not a client one: the ownership gate fails closed rather than guessing. Retry "
      "once the operator restores the file";
  std::filesystem::remove(rig.dir.file("acl"));
  EXPECT_EQ(set_main(rig.alice, "ops/alice", 2),
            R"x({"code":"policy_unavailable","error":"acl file unreadable: No such file or directory (os error 2)","next":")x" +
                next_unreadable + R"x("})x");
  acl("ops/alice acme/site owner\n");
  EXPECT_EQ(set_main(rig.alice, "ops/alice", 2),
            R"x({"code":"policy_unavailable","error":"acl file unparseable: line 1: `owner` is not a level; write `read`, `propose`, `write` or `own`","next":"ask the operator to repair the ACL file; the ownership gate refuses rather than enforcing a table it only partly understands"})x");
  acl(std::string("ops/alice acme/site own\n\xff\n"));
  EXPECT_EQ(refusal_from_text(set_main(rig.alice, "ops/alice", 2)).error,
            "acl file unreadable: stream did not contain valid UTF-8");
  // Restored: the next decision reads it again.
  acl("ops/alice acme/site own\n");
  EXPECT_EQ(set_main(rig.alice, "ops/alice", 2), "ok");

  // An unreadable protected-refs file refuses every op that asks, until restored.
  ::chmod(rig.dir.file("protected").c_str(), 0);
  if (::access(rig.dir.file("protected").c_str(), R_OK) != 0) {
    EXPECT_EQ(refusal_from_text(set_main(rig.alice, "ops/alice", 2)).error,
              "protected-ref list unreadable: Permission denied (os error 13)");
  }
  ::chmod(rig.dir.file("protected").c_str(), 0644);
  EXPECT_EQ(set_main(rig.alice, "ops/alice", 2), "ok");
}

TEST_F(GateTest, OnlyUpdatesOfProtectedRefsAreGated) {
  acl("# nobody owns a repository\n");
  // Creating a protected ref, and refs nobody protects, pass.
  EXPECT_EQ(rig.check(signed_request("carol/y", view_op(op::SetRef{"acme/site.git:refs/heads/new", commit_id(2),
                                                                    std::nullopt}),
                                     rig.carol)),
            "ok");
  rig.land("ops/bob", op::SetRef{"acme/site.git:refs/heads/dev", commit_id(1), std::nullopt}, rig.bob);
  EXPECT_EQ(rig.check(signed_request("carol/y", view_op(op::SetRef{"acme/site.git:refs/heads/dev", commit_id(2),
                                                                    commit_id(1)}),
                                     rig.carol)),
            "ok");
  // Without --require-review neither moving nor deleting a protected ref is gated.
  rig.cells.require_review->store(false);
  EXPECT_EQ(set_main(rig.carol, "carol/y", 2), "ok");
  EXPECT_EQ(rig.check(signed_request("carol/y", view_op(op::DeleteRef{kMain, commit_id(1)}), rig.carol)), "ok");
}

}  // namespace
}  // namespace orvel::testing
