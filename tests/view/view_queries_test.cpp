// The view's queries: approvals, weight, keys bound at a seq, landing
// authorizations, heads and check keys.
#include <gtest/gtest.h>

#include "view/view_queries.h"
#include "view_fixture.h"

namespace orvel::test {
namespace {

using Approvals = std::vector<std::pair<std::string, uint64_t>>;

struct VerdictRow {
  std::string channel;
  Verdict verdict;
  uint64_t seq;
};

// Builds the record directly instead of applying ops, so a test can set up a state without
// bindings or other setup. Verdicts are stored by channel, so the order of the rows doesn't matter
// and a repeated channel keeps its last row.
ReviewRecord review_with(std::vector<std::string> reviewers, std::vector<VerdictRow> verdicts,
                         std::vector<std::string> slashed = {}, std::optional<ArchiveOutcome> archived = {}) {
  ReviewRecord r;
  r.target = commit(1);
  r.reviewers = std::move(reviewers);
  for (auto& v : verdicts) r.verdicts[v.channel] = StandingVerdict{v.verdict, "", v.seq};
  for (auto& s : slashed) r.slashes[s] = "reason";
  r.archived = archived;
  return r;
}

constexpr Verdict A = Verdict::Approve;
constexpr Verdict R = Verdict::RequestChanges;

TEST(ApprovalQueries, OneApprovalPerOperatorAtItsFirstChannel) {
  ReviewRecord r = review_with({"blue/one", "blue/two"}, {{"blue/two", A, 4}, {"blue/one", A, 7}});
  // The first channel is first by name, not by seq: blue/one at seq 7 stands for blue although
  // blue/two approved earlier, at seq 4, and comes first in the rows.
  EXPECT_EQ(reviewers_with_verdict(r, false), (Approvals{{"blue/one", 7}}));
  EXPECT_EQ(approval_weight(r), 1u);
  EXPECT_EQ(approving_operator_count(r), 1u);

  r.verdicts["green/one"] = StandingVerdict{A, "", 9};
  EXPECT_EQ(reviewers_with_verdict(r, false), (Approvals{{"blue/one", 7}, {"green/one", 9}}));
  EXPECT_EQ(approval_weight(r), 2u);

  // A rejection is not an approval and does not hide a later approving channel.
  r.verdicts["blue/one"].verdict = R;
  EXPECT_EQ(reviewers_with_verdict(r, false), (Approvals{{"blue/two", 4}, {"green/one", 9}}));
}

// A slash on blue/one takes the whole operator blue out of the weight, leaving green/one alone,
// and out of standing_approval_seq. review_is_approved works by channel instead: it skips blue/one
// and still asks for blue/two.
TEST(ApprovalQueries, SlashOfOneChannelSlashesItsOperatorForWeightOnly) {
  ReviewRecord r = review_with({"blue/one", "blue/two", "green/one"},
                               {{"blue/one", A, 3}, {"blue/two", A, 4}, {"green/one", A, 5}}, {"blue/one"});
  EXPECT_TRUE(review_map_has_operator(r, "blue/two"));
  EXPECT_TRUE(review_map_has_operator(r, "blue"));
  EXPECT_FALSE(review_map_has_operator(r, "green/one"));
  EXPECT_EQ(approval_weight(r), 1u);
  EXPECT_EQ(reviewers_with_verdict(r, true), (Approvals{{"green/one", 5}}));
  EXPECT_EQ(approving_operator_count(r), 2u);  // slashes disregarded
  // Approval skips only the slashed channel itself.
  EXPECT_TRUE(review_is_approved(r));
  EXPECT_EQ(standing_approval_seq(r, "blue/two"), std::nullopt);
  EXPECT_EQ(standing_approval_seq(r, "green/one"), 5u);
  EXPECT_EQ(standing_approval_seq(r, "green"), std::nullopt);  // exact channel only

  r.verdicts["blue/two"].verdict = R;
  EXPECT_FALSE(review_is_approved(r));
}

TEST(ApprovalQueries, ExcludedApprovalStillHidesLaterChannelsOfItsOperator) {
  // blue/a is slashed via its operator; blue/b comes after it and is the same
  // operator, so it is skipped too even though blue/a itself was excluded.
  ReviewRecord r = review_with({}, {{"blue/a", A, 1}, {"blue/b", A, 2}, {"red", A, 3}}, {"blue/z"});
  // The slash names blue/z, which posted no verdict, and still reaches both blue channels through
  // the operator part of the name. With false the slash is ignored, so blue/a stands for blue and
  // blue/b is dropped as a duplicate.
  EXPECT_EQ(reviewers_with_verdict(r, true), (Approvals{{"red", 3}}));
  EXPECT_EQ(reviewers_with_verdict(r, false), (Approvals{{"blue/a", 1}, {"red", 3}}));
}

TEST(ApprovalQueries, LiveReviewApproval) {
  struct Case {
    std::string name;
    ReviewRecord review;
    bool approved;
  };
  // The rule behind the rows: skip slashed channels among the listed reviewers, then require at
  // least one to remain and all that remain to approve. That is why a review whose sole reviewer
  // is slashed is not approved, while a slashed rejection doesn't block.
  std::vector<Case> cases = {
      {"all listed approve", review_with({"a", "b"}, {{"a", A, 1}, {"b", A, 2}}), true},
      {"no reviewers", review_with({}, {{"a", A, 1}}), false},
      {"no verdicts", review_with({"a"}, {}), false},
      {"a listed reviewer without a verdict", review_with({"a", "b"}, {{"a", A, 1}, {"c", A, 2}}), false},
      {"a listed rejection", review_with({"a", "b"}, {{"a", A, 1}, {"b", R, 2}}), false},
      {"unlisted rejection plays no part", review_with({"a"}, {{"a", A, 1}, {"z", R, 2}}), true},
      {"only listed reviewer slashed", review_with({"a"}, {{"a", A, 1}}, {"a"}), false},
      {"slashed rejection is skipped", review_with({"a", "b"}, {{"a", R, 1}, {"b", A, 2}}, {"a"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(review_is_approved(c.review), c.approved);
  }
}

// An archived review carries a stored approval count instead of verdicts. The weight is that count
// less the number of distinct slashed operators, with a floor of zero: 3 less blue is 2, a second
// blue channel changes nothing, and blue, green, red and teal would take 4 from 3.
TEST(ApprovalQueries, ArchivedReviewWeightLosesOnePerSlashedOperator) {
  ReviewRecord r = review_with({}, {}, {}, ArchiveOutcome{true, 3});
  EXPECT_EQ(approval_weight(r), 3u);
  EXPECT_TRUE(review_is_approved(r));
  r.slashes["blue/one"] = "x";
  EXPECT_EQ(approval_weight(r), 2u);
  r.slashes["blue/two"] = "x";  // same operator: counted once
  EXPECT_EQ(approval_weight(r), 2u);
  r.slashes["green"] = "x";
  r.slashes["red/x"] = "x";
  r.slashes["teal"] = "x";
  EXPECT_EQ(approval_weight(r), 0u);  // four operators against three approvals
  EXPECT_FALSE(review_is_approved(r));

  ReviewRecord lapsed = review_with({}, {}, {}, ArchiveOutcome{false, 0});
  EXPECT_FALSE(review_is_approved(lapsed));
  // Weight alone doesn't approve an archived review: a count of 2 with a false outcome stays
  // unapproved, just as a true outcome did above once its weight had fallen to 0.
  ReviewRecord rejected = review_with({}, {}, {}, ArchiveOutcome{false, 2});
  EXPECT_EQ(approval_weight(rejected), 2u);
  EXPECT_FALSE(review_is_approved(rejected));
}

// Complete means that the listed reviewers have all answered, whichever way, so a rejection
// counts. An empty reviewer list is not complete even with a verdict present, and an archived
// review is complete even with no approvals stored.
TEST(ApprovalQueries, Completeness) {
  EXPECT_FALSE(review_is_complete(review_with({}, {})));
  EXPECT_FALSE(review_is_complete(review_with({}, {{"a", A, 1}})));
  EXPECT_FALSE(review_is_complete(review_with({"a", "b"}, {{"a", A, 1}})));
  EXPECT_TRUE(review_is_complete(review_with({"a", "b"}, {{"a", A, 1}, {"b", R, 2}})));
  EXPECT_TRUE(review_is_complete(review_with({}, {}, {}, ArchiveOutcome{false, 0})));
}

// Filler ops that only advance the position.
std::vector<OpKind> filler(size_t n) {
  std::vector<OpKind> out;
  // n ops take n seqs, so after filler(10) on an empty view the next op lands at seq 10. Separate
  // calls number from 0 again, so a test that chains them needs the view to accept repeats.
  for (size_t i = 0; i < n; ++i) out.push_back(op::RecordProvenance{"filler", std::to_string(i), ""});
  return out;
}

std::vector<OpKind> concat(std::vector<std::vector<OpKind>> parts) {
  std::vector<OpKind> out;
  for (auto& p : parts)
    for (auto& k : p) out.push_back(std::move(k));
  return out;
}

TEST(KeyBoundAtSeq, LiveWindowIsFromBindingToBeforeRevocation) {
  // blue/one bound at seq 10, revoked at seq 20.
  MaterializedView view = view_of(concat({filler(10), {bind("blue", 1, "blue/one")}, filler(9),
                                          {op::RevokeKey{key(1), "rotated"}}}));
  // Pins the seq arithmetic that the checks below rely on: fillers take 0 to 9, the binding 10,
  // nine more fillers 11 to 19 and the revocation 20.
  ASSERT_EQ(view.bindings.begin()->second.bound_at, 10u);
  auto at = [&](uint64_t seq) { return key_bound_at_seq(view, "blue/one", seq); };
  ASSERT_FALSE(at(9).ok());
  EXPECT_EQ(at(9).error(),
            "no key the log binds to blue/one was live at seq 9; that reviewer needs a fresh key and a fresh verdict");
  ASSERT_TRUE(at(10).ok());
  EXPECT_EQ(*at(10), key(1));
  ASSERT_TRUE(at(19).ok());
  EXPECT_EQ(*at(19), key(1));
  ASSERT_FALSE(at(20).ok());
  EXPECT_EQ(at(20).error(),
            "no key the log binds to blue/one was live at seq 20; that reviewer needs a fresh key and a fresh verdict");
}

TEST(KeyBoundAtSeq, Messages) {
  EXPECT_EQ(key_bound_at_seq(MaterializedView{}, "blue/one", 0).error(), "the log binds no key to blue/one");

  // A key bound without a channel never counts, whatever its operator.
  MaterializedView unchanneled = view_of({bind("blue", 1)});
  EXPECT_EQ(key_bound_at_seq(unchanneled, "blue", 5).error(), "the log binds no key to blue");

  MaterializedView two = view_of({bind("blue", 1, "blue/one"), bind("blue", 2, "blue/one")});
  EXPECT_EQ(key_bound_at_seq(two, "blue/one", 5).error(), "the log binds more than one live key to blue/one at seq 5");
  // At seq 0 only the first was live.
  ASSERT_TRUE(key_bound_at_seq(two, "blue/one", 0).ok());
  EXPECT_EQ(*key_bound_at_seq(two, "blue/one", 0), key(1));

  // A rebinding to another channel takes the key away from the first.
  MaterializedView moved = view_of({bind("blue", 1, "blue/one"), bind("blue", 1, "blue/two")});
  // Binding key 1 again changes its one entry instead of adding a second. Nothing in the bindings
  // then remembers blue/one, which is why the message says no key is bound rather than that none
  // was live.
  EXPECT_EQ(key_bound_at_seq(moved, "blue/one", 5).error(), "the log binds no key to blue/one");
  ASSERT_TRUE(key_bound_at_seq(moved, "blue/two", 0).ok());  // bound_at stays that of the first binding

  // A key id text that does not parse back.
  MaterializedView odd = view_of({op::BindKey{"blue", ContentHash{kCodecBlake3, ""}, "blue/one"}});
  // An empty digest renders as the codec prefix and a dash with no hex after it. The binding op is
  // accepted, but the query can't turn that text back into a hash and reports it.
  EXPECT_EQ(key_bound_at_seq(odd, "blue/one", 3).error(), "binding for blue/one holds an unreadable key id 1e-");
}

TEST(KeyBoundAtSeq, RotatedKeyAnswersByVerdictSeq) {
  MaterializedView view = view_of({bind("blue", 1, "blue/one"), op::RevokeKey{key(1), "rotated"},
                                   bind("blue", 2, "blue/one")});
  EXPECT_EQ(*key_bound_at_seq(view, "blue/one", 0), key(1));
  EXPECT_EQ(*key_bound_at_seq(view, "blue/one", 2), key(2));
  // Key 1 is revoked at seq 1 and key 2 is bound at seq 2, so seq 1 falls in a gap with no live
  // key.
  EXPECT_FALSE(key_bound_at_seq(view, "blue/one", 1).ok());
}


// A review r1 on commit 5 for kMain: blue/one, green/one and red/one listed;
// keys 1, 2, 3 bound to their channels at seqs 0..2; verdicts at seqs 4..6.
MaterializedView landing_view() {
  // green/one approves at seq 4, before blue/one at 5, so the tests can tell channel order from
  // posting order: the expected approver list is key 1, then key 2. The rejection by red/one adds
  // no weight.
  return view_of({bind("blue", 1, "blue/one"), bind("green", 2, "green/one"), bind("red", 3, "red/one"),
                  request("r1", 5, {"blue/one", "green/one", "red/one"}, kMain), approve("r1", "green/one"),
                  approve("r1", "blue/one"), reject("r1", "red/one")});
}

TEST(LandingAuthorization, Cases) {
  MaterializedView view = landing_view();
  using AuthBasis = Basis;
  struct Case {
    std::string name;
    std::string review;
    std::string ref;
    ContentHash commit;
    AuthBasis basis;
    std::vector<ContentHash> approvers;
    std::string error;  // empty: accepted
  };
  // The expected keys depend on the basis: none for an owner landing, the named channel's key for
  // an owner approval, and one per counted operator in channel order for approval weight.
  // BasisApprovalWeight holds the threshold first and the claimed weight second; the claim must
  // equal the computed 2, and the threshold must lie from 1 up to it. A mismatch message gives
  // counts alone, so a wrong key reads as 1 against 1 and a wrong order as 2 against 2.
  std::vector<Case> cases = {
      {"owner landed", "r1", kMain, commit(5), BasisOwnerLanded{"ops"}, {}, ""},
      {"owner landed without owner", "r1", kMain, commit(5), BasisOwnerLanded{""}, {},
       "an owner-landed authorization must name the owner"},
      {"owner landed listing an approver", "r1", kMain, commit(5), BasisOwnerLanded{"ops"}, {key(1)},
       "authorization on review r1 lists 1 approvers where the log's own bindings produce 0"},
      {"no review", "r9", kMain, commit(5), BasisOwnerLanded{"ops"}, {}, "no such review r9"},
      {"other ref", "r1", "acme/site:refs/heads/dev", commit(5), BasisOwnerLanded{"ops"}, {},
       "review r1 proposes to land on " + kMain + ", not acme/site:refs/heads/dev"},
      {"other commit", "r1", kMain, commit(6), BasisOwnerLanded{"ops"}, {},
       "review r1 names commit " + digest_text(commit(5)) + ", not " + digest_text(commit(6))},
      {"owner approved", "r1", kMain, commit(5), BasisOwnerApproved{"blue/one"}, {key(1)}, ""},
      {"owner approved by a rejecting channel", "r1", kMain, commit(5), BasisOwnerApproved{"red/one"}, {key(3)},
       "red/one has no standing approval on review r1"},
      {"owner approved with the wrong key", "r1", kMain, commit(5), BasisOwnerApproved{"blue/one"}, {key(2)},
       "authorization on review r1 lists 1 approvers where the log's own bindings produce 1"},
      {"weight", "r1", kMain, commit(5), BasisApprovalWeight{2, 2}, {key(1), key(2)}, ""},
      {"weight, lower threshold", "r1", kMain, commit(5), BasisApprovalWeight{1, 2}, {key(1), key(2)}, ""},
      {"weight, approvers out of order", "r1", kMain, commit(5), BasisApprovalWeight{2, 2}, {key(2), key(1)},
       "authorization on review r1 lists 2 approvers where the log's own bindings produce 2"},
      {"weight, zero threshold", "r1", kMain, commit(5), BasisApprovalWeight{0, 2}, {key(1), key(2)},
       "an approval-weight authorization must state a nonzero threshold"},
      {"weight understated", "r1", kMain, commit(5), BasisApprovalWeight{1, 1}, {key(1)},
       "review r1 carries approval weight 2, not the claimed 1"},
      {"threshold above the weight", "r1", kMain, commit(5), BasisApprovalWeight{3, 2}, {key(1), key(2)},
       "approval weight 2 is below the 3 this authorization claims to satisfy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Authorization auth{1, c.basis, c.approvers};
    Status<ViewError> s = check_landing_authorization(view, c.review, c.ref, c.commit, auth);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().debug();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind, ViewError::Kind::Review);
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

TEST(LandingAuthorization, ReviewStateRules) {
  Authorization landed{1, BasisOwnerLanded{"ops"}, {}};
  MaterializedView no_ref = view_of({request("r1", 5, {})});
  EXPECT_EQ(check_landing_authorization(no_ref, "r1", kMain, commit(5), landed).error().message,
            "review r1 proposes to land on no ref, not " + kMain);

  MaterializedView archived = view_of({request("r1", 5, {}, kMain), op::ArchiveReview{"r1", true}});
  // The refusal applies even to an owner landing, which lists no approvers and so has no key to
  // look up.
  EXPECT_EQ(check_landing_authorization(archived, "r1", kMain, commit(5), landed).error().message,
            "review r1 is archived and its verdicts are gone, so the authorization this landing claims cannot be "
            "checked");
}

TEST(LandingAuthorization, KeyMessagesPassThroughAsReviewErrors) {
  // The approving channel's key was bound after its verdict.
  MaterializedView late = view_of({request("r1", 5, {"blue/one"}, kMain), approve("r1", "blue/one"),
                                   bind("blue", 1, "blue/one")});
  // The approval is at seq 1 and the binding at seq 2. The key is looked up at the verdict's seq,
  // so listing the right key id doesn't help: it wasn't live when the verdict was posted.
  Status<ViewError> s =
      check_landing_authorization(late, "r1", kMain, commit(5), Authorization{1, BasisApprovalWeight{1, 1}, {key(1)}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ViewError::Kind::Review);
  EXPECT_EQ(s.error().message,
            "no key the log binds to blue/one was live at seq 1; that reviewer needs a fresh key and a fresh verdict");

  // A slashed operator's approval is not counted, so its missing key is never asked for.
  MaterializedView slashed = view_of({bind("green", 2, "green/one"),
                                      request("r1", 5, {"blue/one", "green/one"}, kMain), approve("r1", "blue/one"),
                                      approve("r1", "green/one"), op::SlashApproval{"r1", "blue/one", "x"}});
  // blue/one has no binding at all, so counting its approval would end in a key error. With blue
  // slashed, the weight is 1 and key 2 alone is the full list.
  EXPECT_TRUE(check_landing_authorization(slashed, "r1", kMain, commit(5),
                                          Authorization{1, BasisApprovalWeight{1, 1}, {key(2)}})
                  .ok());
}

TEST(CompareHead, Cases) {
  EXPECT_TRUE(compare_head(std::optional<ContentHash>{}, std::nullopt, "t").ok());
  EXPECT_TRUE(compare_head(std::optional<ContentHash>{commit(1)}, commit(1), "t").ok());
  // The digest bytes are equal and only the codec differs, so equality has to cover both. The
  // error carries the head that was held, not the one claimed.
  Status<ViewError> codec = compare_head(std::optional<ContentHash>{commit(1)},
                                         ContentHash{kCodecGitSha256, commit(1).digest}, "t");
  ASSERT_FALSE(codec.ok());
  EXPECT_EQ(codec.error().kind, ViewError::Kind::StaleHead);
  EXPECT_EQ(codec.error().target, "t");
  EXPECT_EQ(codec.error().actual, commit(1));
}

TEST(CheckKey, DigestTextNameAndTheRepositoryOfTheTargetRef) {
  const ContentHash c{kCodecGitSha1, std::string(20, '\xab')};
  const std::string d = "11-abababababababababababababababababababab";
  struct Case {
    ContentHash subject;
    std::string name;
    std::optional<std::string> target_ref;
    std::string expected;
  };
  // The repository is the text before the first colon, less a .git ending, so later colons stay in
  // the ref and both spellings share one key. A ref without a colon adds nothing, while one that
  // starts with a colon adds an empty repository and leaves a trailing colon, which keeps the two
  // cases apart.
  const std::vector<Case> cases = {
      {c, "build", std::nullopt, d + ":build"},
      {ContentHash{kCodecBlake3, "\x01"}, "ci/lint", std::nullopt, "1e-01:ci/lint"},
      {c, "build", "refs/heads/main", d + ":build"},  // no repository: kept for the node
      {c, "build", "o/priv.git:refs/heads/main", d + ":build:o/priv"},
      {c, "build", "o/priv:refs/heads/dev", d + ":build:o/priv"},  // one repository, one record
      {c, "build", "team/app.git:refs/heads/a:b", d + ":build:team/app"},
      {c, "build", ":refs/heads/main", d + ":build:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expected);
    EXPECT_EQ(check_key(k.subject, k.name, k.target_ref), k.expected);
  }
}

TEST(KeyNotBound, IdentityWithDigestText) {
  // The id is rendered with digest_text, so the message shows the key in the same text form as the
  // other errors here.
  ViewError e = key_not_bound_error(key(3));
  EXPECT_EQ(e.kind, ViewError::Kind::Identity);
  EXPECT_EQ(e.message, "key " + digest_text(key(3)) + " is not bound");
}

}  // namespace
}  // namespace orvel::test
