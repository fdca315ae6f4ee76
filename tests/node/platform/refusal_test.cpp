#include "node/platform/refusal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "view/view_error.h"

namespace orvel {
namespace {

TEST(RefusalCodes, EveryCodeHasItsPositionAndWireName) {
  const std::vector<std::string> names = {
      "unknown_key",      "malformed_op",       "malformed_request", "reviewer_mismatch",
      "channel_not_owned", "node_only",         "assignment_required", "protected_ref",
      "review_required",  "ref_undeletable",    "stale_head",        "review_state",
      "provenance_state", "change_state",       "workspace_state",   "identity_state",
      "vouch_state",      "witness_state",      "policy_unavailable", "log_evicted",
      "duplicate_submission", "scope_required", "foreign_scope",     "stale_scope",
      "quota_exceeded",   "bad_signature",      "unclassified",
  };
  ASSERT_EQ(names.size(), kRefusalCodeCount);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    RefusalCode code = static_cast<RefusalCode>(i);
    EXPECT_EQ(refusal_code_name(code), names[i]);
    EXPECT_EQ(refusal_code_from_name(names[i]), code);
    // Each code's body: the wire name under `code`, nothing else added.
    EXPECT_EQ(refusal_body(make_refusal(code, "m", "h")),
              R"({"code":")" + names[i] + R"(","error":"m","next":"h"})");
  }
  EXPECT_EQ(refusal_code_from_name("Stale_Head"), std::nullopt);
  EXPECT_EQ(refusal_code_from_name(""), std::nullopt);
}

TEST(RefusalBody, KeysComeOutSortedWithOptionalOnesOnlyWhenSet) {
  Refusal r = make_refusal(RefusalCode::QuotaExceeded, "you already hold 2 workspaces", "archive one");
  EXPECT_EQ(r.expected, std::nullopt);
  EXPECT_EQ(r.actual, std::nullopt);
  EXPECT_EQ(refusal_body(r),
            R"({"code":"quota_exceeded","error":"you already hold 2 workspaces","next":"archive one"})");
  r.expected = "at most 2 workspaces";
  EXPECT_EQ(refusal_body(r),
            R"({"code":"quota_exceeded","error":"you already hold 2 workspaces","expected":"at most 2 workspaces","next":"archive one"})");
  r.actual = "2 workspaces";
  EXPECT_EQ(refusal_body(r),
            R"({"actual":"2 workspaces","code":"quota_exceeded","error":"you already hold 2 workspaces","expected":"at most 2 workspaces","next":"archive one"})");
  EXPECT_EQ(refusal_json(r).size(), 5u);
  EXPECT_EQ(refusal_with_text(RefusalCode::NodeOnly, "a", "b"), make_refusal(RefusalCode::NodeOnly, "a", "b"));
}

TEST(RefusalBody, ParsingTheBodyBackGivesTheSameRefusal) {
  std::vector<Refusal> refusals = {
      make_refusal(RefusalCode::UnknownKey, "", ""),
      unclassified_refusal("quota exhausted: 3 ops"),
  };
  Refusal both = make_refusal(RefusalCode::StaleHead, "compare-and-swap failed on a/b:refs/heads/\"x\"\\",
                              "line\nbreak\ttab \x01 ctl, caf\xC3\xA9 \xE2\x9C\x93");
  both.expected = "";
  both.actual = "1e-00";
  refusals.push_back(both);
  Refusal actual_only = make_refusal(RefusalCode::LogEvicted, "gone", "resync");
  actual_only.actual = "oldest available 7";
  refusals.push_back(actual_only);
  Refusal foreign{"some_future_code", "e", "n", std::nullopt, std::nullopt};
  refusals.push_back(foreign);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(refusal_body(r));
    EXPECT_EQ(refusal_from_text(refusal_body(r)), r);
  }
}

TEST(RefusalFromText, AnythingThatIsNotARefusalBodyComesBackUnclassified) {
  const std::string hint = "read the message; this path does not yet name a repair";
  struct Case {
    std::string text;
    Refusal expected;
  };
  const std::string quota =
      "quota exhausted: 4 ops from this actor are already awaiting a decision (limit 4); retry "
      "when one completes";
  const std::vector<Case> cases = {
      {quota, {"unclassified", quota, hint, std::nullopt, std::nullopt}},
      {"log is not durable: writer stopped accepting",
       {"unclassified", "log is not durable: writer stopped accepting", hint, std::nullopt, std::nullopt}},
      {"", {"unclassified", "", hint, std::nullopt, std::nullopt}},
      {R"(["code","error","next"])", {"unclassified", R"(["code","error","next"])", hint, std::nullopt, std::nullopt}},
      {R"({"code":7,"error":"e","next":"n"})",
       {"unclassified", R"({"code":7,"error":"e","next":"n"})", hint, std::nullopt, std::nullopt}},
      {R"({"code":"node_only","error":"e"})",
       {"unclassified", R"({"code":"node_only","error":"e"})", hint, std::nullopt, std::nullopt}},
      {R"({"code":"node_only","error":null,"next":"n"})",
       {"unclassified", R"({"code":"node_only","error":null,"next":"n"})", hint, std::nullopt, std::nullopt}},
      // Trailing white space is allowed, any other trailing character is not.
      {"{\"code\":\"node_only\",\"error\":\"e\",\"next\":\"n\"}\n",
       {"node_only", "e", "n", std::nullopt, std::nullopt}},
      {"{\"code\":\"node_only\",\"error\":\"e\",\"next\":\"n\"}x",
       {"unclassified", "{\"code\":\"node_only\",\"error\":\"e\",\"next\":\"n\"}x", hint, std::nullopt, std::nullopt}},
      {"{\"code\":\"node_only\",\"error\":\"e\",\"next\":\"n\"}{}",
       {"unclassified", "{\"code\":\"node_only\",\"error\":\"e\",\"next\":\"n\"}{}", hint, std::nullopt, std::nullopt}},
      // Codes outside the list are carried unchanged; mistyped optional fields are dropped.
      {R"({"code":"not_a_code","error":"e","next":"n"})", {"not_a_code", "e", "n", std::nullopt, std::nullopt}},
      {R"({"actual":"a","code":"stale_head","error":"e","expected":5,"next":"n","extra":[1]})",
       {"stale_head", "e", "n", std::nullopt, "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal_from_text(c.text), c.expected);
  }
}

ContentHash hash(uint8_t codec, std::string digest) { return ContentHash{codec, std::move(digest)}; }

ViewError text_error(ViewError::Kind kind, std::string text) {
  return ViewError::text(kind, std::move(text));
}

TEST(ExplainApplyError, EachViewErrorGivesItsCodeAndBody) {
  using K = ViewError::Kind;
  ViewError log = text_error(K::Log, "");
  log.log = OpLogError::head_mismatch();
  ViewError store = text_error(K::Store, "");
  store.store = StoreError{StoreError::Kind::BadManifest, "bad \"chunk\""};
  const std::string retry = "retry once; if it persists the node has a problem the client cannot fix";
  struct Case {
    ViewError error;
    std::string body;
  };
  const std::vector<Case> cases = {
      {ViewError::stale_head("acme/site.git:refs/heads/main", hash(5, "\x0a\xff"), hash(30, std::string(1, '\0'))),
       R"({"actual":"1e-00","code":"stale_head","error":"compare-and-swap failed on acme/site.git:refs/heads/main","expected":"05-0aff","next":"re-read GET /api/view for the current value, rebase your intent on it, and resubmit with the new prev"})"},
      {ViewError::stale_head("ws-1", std::nullopt, hash(5, "\x01")),
       R"({"actual":"05-01","code":"stale_head","error":"compare-and-swap failed on ws-1","next":"re-read GET /api/view for the current value, rebase your intent on it, and resubmit with the new prev"})"},
      {ViewError::stale_head("ws-1", std::nullopt, std::nullopt),
       R"({"code":"stale_head","error":"compare-and-swap failed on ws-1","next":"re-read GET /api/view for the current value, rebase your intent on it, and resubmit with the new prev"})"},
      {ViewError::decode("missing field `kind` at line 1 column 2"),
       R"({"code":"malformed_op","error":"decode failed: missing field `kind` at line 1 column 2","next":"serialize the op with the same ViewOp version the node runs; see GET /llms.txt"})"},
      {ViewError::review("review r1 is archived"),
       R"({"code":"review_state","error":"review r1 is archived","next":"read GET /api/view `reviews` for this id's current state; a review that is already assigned, complete, or archived does not accept the op you sent"})"},
      {text_error(K::Provenance, "empty subject"),
       R"({"code":"provenance_state","error":"empty subject","next":"resubmit with a non-empty subject and kind"})"},
      {text_error(K::Change, "change c1 already exists"),
       R"({"code":"change_state","error":"change c1 already exists","next":"read GET /api/view `changes` for the current owner, workspace and revision; use a new change id or checkpoint from the reported revision"})"},
      {text_error(K::Identity, "key revoked"),
       R"({"code":"identity_state","error":"key revoked","next":"not a retry: a key belongs to one operator for its lifetime and a revoked key is never rebindable, so bind a fresh key instead"})"},
      {text_error(K::Vouch, "edge stands"),
       R"({"code":"vouch_state","error":"edge stands","next":"read `vouches` in GET /api/view; both ends need an unrevoked key binding, and an edge that already stands is withdrawn rather than repeated"})"},
      {text_error(K::Witness, "not the latest"),
       R"({"code":"witness_state","error":"not the latest","next":"read `witnessed` and `snapshot` in GET /api/view: a witness cosigns the latest ref-state attestation and no other, so re-read the snapshot and sign that one"})"},
      {text_error(K::Check, "check \"ci\" failed"),
       R"j({"code":"unclassified","error":"Check(\"check \\\"ci\\\" failed\")","next":")j" + retry + R"("})"},
      {text_error(K::Snapshot, "gap"), R"j({"code":"unclassified","error":"Snapshot(\"gap\")","next":")j" + retry + R"("})"},
      {text_error(K::Resolution, "x"), R"j({"code":"unclassified","error":"Resolution(\"x\")","next":")j" + retry + R"("})"},
      {log, R"j({"code":"unclassified","error":"Log(HeadMismatch)","next":")j" + retry + R"("})"},
      {store, R"j({"code":"unclassified","error":"Store(BadManifest(\"bad \\\"chunk\\\"\"))","next":")j" + retry + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    Refusal r = explain_apply_error(c.error);
    EXPECT_EQ(refusal_body(r), c.body);
    EXPECT_EQ(refusal_from_text(c.body), r);
  }
}

}  // namespace
}  // namespace orvel
