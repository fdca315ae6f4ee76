/*
 * Checks the JSON document that describes a platform's whole view, from an empty log to a run of
 * nineteen ops touching most sections. The tests land signed ops through a rig, build the document
 * and compare its sections with the ops' contents and log positions. They also follow the document
 * through the read grants and observe the inputs handed to an evaluation report. The last tests
 * call the policy reader and the attribution builder directly, with inputs that are missing,
 * unreadable or unavailable.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/api/read_documents.h"
#include "node/api/view_document.h"
#include "node/api/view_sections.h"
#include "node/api/view_fixture.h"
#include "view/signed_payloads.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

// Two repositories are used so that a grant on one of them can be seen to leave out the other.
constexpr const char* kSiteMain = "acme/site.git:refs/heads/main";
constexpr const char* kOtherMain = "acme/other.git:refs/heads/main";

// The result is a parsed copy of the state at the time of the call, so it has to be fetched again
// after further ops land.
json document(const PlatformState& p) { return json::parse(view_document_reply(p).body); }

std::string hex_of(const ContentHash& h) { return digest_text(h); }

// GoogleTest builds a new fixture object for each test, so every test starts with its own rig and
// its first op gets position 0.
class ViewDocumentTest : public ::testing::Test {
 protected:
  // Returns a copy, so the digest stays valid after the lock is released. A snapshot must have
  // landed before, because the result of the lookup is dereferenced unchecked.
  ContentHash latest_snapshot_id() {
    auto guard = rig.platform->cells.view->lock();
    return *guard.view().latest_snapshot_digest();
  }
  // Captures the refs and the position under one lock, so that they belong together. When used as
  // an argument of land, it has returned and released the lock before land starts.
  RefSnapshot snapshot_now(std::optional<ContentHash> prev) {
    auto guard = rig.platform->cells.view->lock();
    return RefSnapshot{1, guard.view().refs, guard.view().position, prev};
  }

  ViewRig rig;
};

TEST_F(ViewDocumentTest, EmptyLogGivesEmptySectionsAndNoHead) {
  const ApiReply reply = view_document_reply(*rig.platform);
  ASSERT_EQ(reply.status, 200);
  const json doc = json::parse(reply.body);
  // Parsing and dumping again yields sorted keys and no spaces, so equality proves that the reply
  // was already in that form.
  EXPECT_EQ(reply.body, doc.dump()) << "compact, keys in byte order";
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // These 17 sections are the full list; paging and the omitted counters are not part of the plain
  // document.
  EXPECT_EQ(keys, (std::vector<std::string>{"bindings", "build", "changes", "checks", "concentration", "log",
                                            "new_actor_review_outcomes", "newcomer_harm", "provenance", "refs",
                                            "reviews", "sequencer_lag", "snapshot", "view_growth", "vouches",
                                            "witnessed", "workspaces"}));
  for (const char* section :
       {"workspaces", "changes", "refs", "reviews", "provenance", "checks", "bindings", "vouches", "witnessed"}) {
    EXPECT_EQ(doc[section], json::object()) << section;
  }
  EXPECT_TRUE(doc["snapshot"].is_null());
  // With no ops the head is null and the next position is 0, while the node's key hash is already
  // known.
  EXPECT_EQ(doc["log"], (json{{"head", nullptr},
                              {"next_seq", 0},
                              {"node", hex_of(rig.node.key_hash())},
                              {"scope_required", false}}));
  EXPECT_FALSE(doc.contains("format_version"));

  const json& growth = doc["view_growth"];
  EXPECT_TRUE(growth["as_of_seq"].is_null());
  EXPECT_EQ(growth["format_version"], 1);
  for (auto& [name, count] : growth["counts"].items()) EXPECT_EQ(count, 0) << name;
  // The loop above would pass on an empty object as well, so the number of counters is checked
  // too.
  EXPECT_EQ(growth["counts"].size(), 13u);
  // Each empty section is the two bytes "{}". The total covers provenance, refs, reviews and
  // workspaces written as one object: 15 + 9 + 12 + 15 bytes for the members, 3 commas and 2
  // braces make 56.
  EXPECT_EQ(growth["serialized_bytes"], (json{{"bindings", 2},
                                              {"provenance", 2},
                                              {"refs", 2},
                                              {"reviews", 2},
                                              {"total_authoritative_view", 56},
                                              {"vouches", 2},
                                              {"witnessed", 2},
                                              {"workspaces", 2}}));

  const json& lag = doc["sequencer_lag"];
  EXPECT_EQ(lag["gate_us"], 100000);
  EXPECT_EQ(lag["format_version"], 1);
  // Without samples the percentiles are null rather than 0, while the maximum and the breach count
  // start at 0.
  for (const char* part : {"decision", "durable"}) {
    EXPECT_TRUE(lag[part]["p50_us"].is_null()) << part;
    EXPECT_TRUE(lag[part]["p99_us"].is_null()) << part;
    EXPECT_EQ(lag[part]["max_us"], 0) << part;
    EXPECT_EQ(lag[part]["breaches"], 0) << part;
  }
  EXPECT_EQ(lag["observed_ops"], 0);
  EXPECT_EQ(lag["log_configured"], false);
  EXPECT_TRUE(lag["log_error"].is_null());
  EXPECT_EQ(lag["log_write_failures"], 0);

  const json& build = doc["build"];
  EXPECT_EQ(build["format_version"], 1);
  EXPECT_EQ(build["source"], "env");
  EXPECT_EQ(build["dirty"], false);
  EXPECT_EQ(build["dirty_trusted"], false);
  // This has to stop the test when the member is no string, because get<std::string>() would throw
  // below. The commit itself varies by build, so only its form is checked: 40 lower-case hex
  // digits.
  ASSERT_TRUE(build["commit"].is_string());
  EXPECT_EQ(build["commit"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(build["commit"].get<std::string>().size(), 40u);

  // Without review governance installed the reports answer in their disabled form.
  EXPECT_EQ(doc["newcomer_harm"], (json{{"available", false},
                                        {"configured", false},
                                        {"evaluation_complete", false},
                                        {"format_version", 1},
                                        {"tripwire_status", "indeterminate"}}));
  EXPECT_EQ(doc["concentration"]["tripwire_status"], "indeterminate");
  EXPECT_EQ(doc["new_actor_review_outcomes"]["format_version"], 2);
}

TEST_F(ViewDocumentTest, DocumentAfterASequenceOfOps) {
  Signer& node = rig.node;
  // The number after each op is its log position, counted from 0. The expected values quote these
  // positions (bound_at 3, the verdict at 5, the comment at 6), so an op inserted in the middle
  // shifts everything after it.
  rig.land("ops/bob", op::SetRef{kSiteMain, commit_id(1), std::nullopt}, rig.bob);                        // 0
  rig.land("ops/bob", op::SetRef{kOtherMain, commit_id(2), std::nullopt}, rig.bob);                       // 1
  rig.land("alice/cli", op::RequestReview{"r1", commit_id(3), {"bob/x", "carol/y"}, std::string(kSiteMain)},
           rig.alice);                                                                                    // 2
  rig.land("node", op::BindKey{"bob", rig.bob.key_hash(), std::string("bob/x")}, node);                   // 3
  rig.land("node", op::BindKey{"alice", rig.alice.key_hash(), std::nullopt}, node);                       // 4
  // Only bob/x answers; carol/y merely views the review. That is why r1 ends with a weight of 1
  // and complete false.
  rig.land("bob/x", op::PostVerdict{"r1", "bob/x", Verdict::Approve, "fine"}, rig.bob);                   // 5
  rig.land("bob/x", op::PostComment{"r1", "c1", "bob/x", "ship it"}, rig.bob);                            // 6
  rig.land("carol/y", op::ViewedReview{"r1", "carol/y"}, rig.carol);                                      // 7
  rig.land("node/lifecycle",
           op::CreateChange{"ch1", "ops/carol", "acme/site/ws1", commit_id(4), "k1", std::nullopt, {"src/"}},
           node);                                                                                         // 8
  rig.land("ops/carol", op::RecordCheck{commit_id(3), "ci", CheckStatus::Failed, "log", "ops/carol", std::nullopt},
           rig.carol);                                                                                    // 9
  rig.land("ops/bob", op::RecordProvenance{"acme/site/ws1", "intent", "fix"}, rig.bob);                   // 10
  // Same subject and key as the op before, so the value is replaced: the document shows "fix it"
  // and the counters stay at one record and one subject.
  rig.land("ops/bob", op::RecordProvenance{"acme/site/ws1", "intent", "fix it"}, rig.bob);                // 11
  rig.land("alice/cli", op::Vouch{"alice", "bob", "good"}, rig.alice);                                    // 12
  rig.land("node", op::BindKey{"carol", rig.carol.key_hash(), std::string("carol/y")}, node);             // 13
  // Revoking keeps the binding and marks it, so carol's key still appears, with the position and
  // reason of the revocation.
  rig.land("node", op::RevokeKey{rig.carol.key_hash(), "lost laptop"}, node);                            // 14
  rig.land("alice/cli", op::RequestReview{"r2", commit_id(6), {}, std::nullopt}, rig.alice);              // 15
  rig.land("node/archive", op::ArchiveReview{"r2", true}, node);                                         // 16
  rig.land("node/snapshot", op::RecordRefSnapshot{snapshot_now(std::nullopt)}, node);                     // 17
  // Read right after the snapshot lands, because the countersignature and the next snapshot both
  // refer to this digest.
  const ContentHash first_snapshot = latest_snapshot_id();
  rig.land("alice/cli", op::CountersignSnapshot{"alice", first_snapshot}, rig.alice);                         // 18

  json doc = document(*rig.platform);
  const std::string c1 = hex_of(commit_id(1)), c2 = hex_of(commit_id(2)), c3 = hex_of(commit_id(3)),
                    c4 = hex_of(commit_id(4)), c6 = hex_of(commit_id(6));
  EXPECT_EQ(doc["refs"], (json{{kOtherMain, c2}, {kSiteMain, c1}}));
  EXPECT_EQ(doc["workspaces"], (json{{"acme/site/ws1", c4}}));
  // The change has had no further revision, so the one commit it was created with appears both as
  // base_revision and as revision_id, and also as the value of the workspace.
  EXPECT_EQ(doc["changes"], (json{{"ch1",
                                   {{"active_workspace", "acme/site/ws1"},
                                    {"base_revision", c4},
                                    {"cone", {"src/"}},
                                    {"owner", "ops/carol"},
                                    {"revision_id", c4},
                                    {"workspace_id", "acme/site/ws1"}}}}));
  EXPECT_EQ(doc["checks"], (json{{c3 + ":ci", {{"evidence", "log"}, {"reporter", "ops/carol"}, {"status", "Failed"}}}}))
      << "a check without a target ref has no target_ref member";
  EXPECT_EQ(doc["provenance"], (json{{"acme/site/ws1", {{"intent", "fix it"}}}}));
  // Keyed by key id rather than by operator. A binding made without a channel shows null, as
  // alice's does.
  EXPECT_EQ(doc["bindings"], (json{{rig.alice.key_id(),
                                    {{"bound_at", 4}, {"channel", nullptr}, {"operator", "alice"}, {"revoked", nullptr}}},
                                   {rig.bob.key_id(),
                                    {{"bound_at", 3}, {"channel", "bob/x"}, {"operator", "bob"}, {"revoked", nullptr}}},
                                   {rig.carol.key_id(),
                                    {{"bound_at", 13},
                                     {"channel", "carol/y"},
                                     {"operator", "carol"},
                                     {"revoked", {{"at", 14}, {"reason", "lost laptop"}}}}}}));
  // The outer key is the one vouched for and the inner key the one who vouches.
  EXPECT_EQ(doc["vouches"], (json{{"bob", {{"alice", {{"at", 12}, {"note", "good"}}}}}}));
  // The snapshot is written here in the form of content_hash_value, not as the digest text used
  // for the snapshot section's id.
  EXPECT_EQ(doc["witnessed"], (json{{"alice", {{"at", 18}, {"snapshot", content_hash_value(first_snapshot)}}}}));
  // at_seq is the position of the op that recorded the snapshot.
  EXPECT_EQ(doc["snapshot"], (json{{"at_seq", 17}, {"id", hex_of(first_snapshot)}, {"prev_snapshot", nullptr}}));
  EXPECT_EQ(doc["reviews"]["r1"], (json{{"approval_weight", 1},
                                        {"approved", false},
                                        {"archived", false},
                                        {"comments", {{{"at", 6}, {"author", "bob/x"}, {"body", "ship it"}, {"id", "c1"}}}},
                                        {"complete", false},
                                        {"re_review_required", false},
                                        {"reviewers", {"bob/x", "carol/y"}},
                                        {"slashes", json::object()},
                                        {"target", c3},
                                        {"target_ref", kSiteMain},
                                        {"verdicts", {{"bob/x", {{"at", 5}, {"note", "fine"}, {"verdict", "Approve"}}}}},
                                        {"viewed", {{"carol/y", 7}}}}));
  EXPECT_EQ(doc["reviews"]["r2"]["archived"], true) << "an archived review keeps its member";
  EXPECT_EQ(doc["reviews"]["r2"]["complete"], true);
  EXPECT_EQ(doc["reviews"]["r2"]["target"], c6);
  EXPECT_TRUE(doc["reviews"]["r2"]["target_ref"].is_null());

  {
    // The window is read under its mutex, and the block ends here so that the mutex is free again
    // before another op lands further down.
    std::lock_guard<std::mutex> hold(rig.platform->cells.window->mutex);
    EXPECT_EQ(doc["log"]["head"], hex_of(*rig.platform->cells.window->window.newest_hash()));
  }
  // Nineteen ops hold the positions 0 to 18, so the next is 19 and the view stands as of 18.
  EXPECT_EQ(doc["log"]["next_seq"], 19);
  EXPECT_EQ(doc["view_growth"]["as_of_seq"], 18);
  // The totals include retired entries: the 3 bindings contain the revoked one, and the 2 reviews
  // are one live and one archived.
  EXPECT_EQ(doc["view_growth"]["counts"], (json{{"archived_reviews", 1},
                                                {"bindings", 3},
                                                {"live_reviews", 1},
                                                {"provenance_records", 1},
                                                {"provenance_subjects", 1},
                                                {"refs", 2},
                                                {"reviews", 2},
                                                {"revoked_bindings", 1},
                                                {"vouch_edges", 1},
                                                {"vouch_subjects", 1},
                                                {"witnesses", 1},
                                                {"witnesses_current", 1},
                                                {"workspaces", 1}}));
  // The total is the size of these four sections dumped as one object, member names included, so
  // it is more than the sum of the four sizes. Bindings, vouches and witnessed have sizes of their
  // own but do not enter it.
  const json authoritative = {{"provenance", doc["provenance"]},
                              {"refs", doc["refs"]},
                              {"reviews", doc["reviews"]},
                              {"workspaces", doc["workspaces"]}};
  EXPECT_EQ(doc["view_growth"]["serialized_bytes"]["total_authoritative_view"], authoritative.dump().size());
  EXPECT_EQ(doc["view_growth"]["serialized_bytes"]["reviews"], doc["reviews"].dump().size());
  EXPECT_EQ(doc["sequencer_lag"]["observed_ops"], 19);

  // A newer attestation leaves alice's cosignature counted but no longer current.
  rig.land("node/snapshot", op::RecordRefSnapshot{snapshot_now(first_snapshot)}, node);  // 19
  doc = document(*rig.platform);
  EXPECT_EQ(doc["view_growth"]["counts"]["witnesses"], 1);
  // Alice signed the snapshot at position 17; the one at 19 is now the latest, so her signature no
  // longer matches it.
  EXPECT_EQ(doc["view_growth"]["counts"]["witnesses_current"], 0);
  EXPECT_EQ(doc["snapshot"]["prev_snapshot"], hex_of(first_snapshot));
}

// Deleting the workspace clears active_workspace but leaves workspace_id, so the change still
// tells where it was made.
TEST_F(ViewDocumentTest, InactiveChangeAndEmptyConeRenderAsNull) {
  rig.land("node/lifecycle", op::CreateChange{"ch2", "ops/bob", "acme/site/ws2", commit_id(7), "k2", std::nullopt, {}},
           rig.node);
  rig.land("node/lifecycle", op::DeleteWorkspace{"acme/site/ws2"}, rig.node);
  // Taken by value, since the document is a temporary that is gone at the end of this statement
  // and a reference into it would dangle.
  const json change = document(*rig.platform)["changes"]["ch2"];
  EXPECT_TRUE(change["cone"].is_null());
  EXPECT_TRUE(change["active_workspace"].is_null());
  EXPECT_EQ(change["workspace_id"], "acme/site/ws2");
}

TEST_F(ViewDocumentTest, SequencerLagShowsTheLagLogState) {
  // Setting the path is enough for log_configured. The errors are planted by hand under their
  // mutex, so no write has to fail for real.
  rig.platform->lag_log_path = rig.dir.file("lag.jsonl");
  {
    std::lock_guard<std::mutex> hold(rig.platform->lag_log_errors->mutex);
    rig.platform->lag_log_errors->errors = LagLogErrors{std::string("disk full"), 3};
  }
  const json lag = document(*rig.platform)["sequencer_lag"];
  EXPECT_EQ(lag["log_configured"], true);
  EXPECT_EQ(lag["log_error"], "disk full");
  EXPECT_EQ(lag["log_write_failures"], 3);
}

TEST_F(ViewDocumentTest, FetchViewJsonNarrowsByGrantsAndNeverPages) {
  rig.land("ops/bob", op::SetRef{kSiteMain, commit_id(1), std::nullopt}, rig.bob);
  rig.land("ops/bob", op::SetRef{kOtherMain, commit_id(2), std::nullopt}, rig.bob);
  // Passing no grant table means no narrowing: both refs come back, whoever the requester is.
  auto whole = fetch_view_json(*rig.platform, nullptr, "anon");
  ASSERT_TRUE(whole);
  EXPECT_EQ(json::parse(*whole)["refs"].size(), 2u);
  EXPECT_FALSE(json::parse(*whole).contains("paging"));

  // One read grant on acme/site keeps that repository's ref and drops the other. The node-wide
  // view_growth section goes too, while log stays.
  GrantTable grants({{"bob", {LiveGrant{GrantTarget::repository("acme/site"), GrantLevel::Read}}}});
  auto narrowed = fetch_view_json(*rig.platform, &grants, "bob");
  ASSERT_TRUE(narrowed);
  const json doc = json::parse(*narrowed);
  EXPECT_EQ(doc["refs"], (json{{kSiteMain, hex_of(commit_id(1))}}));
  EXPECT_FALSE(doc.contains("view_growth"));
  EXPECT_TRUE(doc.contains("log"));
}

// The evaluation reports receive what the builder gathered.
TEST_F(ViewDocumentTest, ReportsReceiveTheGatheredInputs) {
  const std::string policy = rig.dir.file("protected");
  // The text mixes a comment, surrounding spaces, a blank line and a CRLF ending. The patterns
  // must come out trimmed and in file order, with the comment and blank line skipped.
  write_file(policy, "# protected branches\n  acme/site.git:refs/heads/main  \n\nacme/site.git:refs/heads/release/*\r\n");
  rig.platform->install_protected_refs(policy);
  rig.land("node", op::BindKey{"bob", rig.bob.key_hash(), std::string("bob/x")}, rig.node);
  rig.land("node", op::BindKey{"alice", rig.alice.key_hash(), std::nullopt}, rig.node);

  // Only the concentration report is replaced; the other services keep their defaults.
  GovernanceServices services = default_governance_services();
  ProtectedPolicySnapshot seen_policy;
  ConcentrationAttribution seen_attribution;
  // The lambda captures the two locals above by reference, so they must outlive the calls made
  // while the document is built.
  services.report_concentration = [&](const ConcentrationTally& tally, const ConcentrationAttribution& a,
                                      const ProtectedPolicySnapshot& p) {
    seen_policy = p;
    seen_attribution.operators_by_key = a.operators_by_key;
    seen_attribution.channels_by_key = a.channels_by_key;
    seen_attribution.unbound_keys = a.unbound_keys;
    seen_attribution.bindings_available = a.bindings_available;
    // The two bindings landed at positions 0 and 1, so 1 is expected; 999 would show that the
    // tally carried no position.
    return json{{"last_seq", tally.last_seq.value_or(999)}};
  };
  rig.platform->governance = std::make_shared<const GovernanceServices>(services);

  const json doc = document(*rig.platform);
  EXPECT_EQ(doc["concentration"], (json{{"last_seq", 1}}));
  EXPECT_TRUE(seen_policy.configured);
  EXPECT_TRUE(seen_policy.readable);
  EXPECT_EQ(seen_policy.patterns,
            (std::vector<std::string>{"acme/site.git:refs/heads/main", "acme/site.git:refs/heads/release/*"}));
  // The digest is taken over the raw bytes of the file, comment, spaces and line endings included,
  // not over the trimmed patterns.
  EXPECT_EQ(seen_policy.digest, digest_text(blake3_content_hash(
                                    "# protected branches\n  acme/site.git:refs/heads/main  \n\nacme/site.git:refs/heads/release/*\r\n")));
  EXPECT_TRUE(seen_attribution.bindings_available);
  EXPECT_EQ(seen_attribution.operators_by_key,
            (std::map<std::string, std::set<std::string>>{{rig.alice.key_id(), {"alice"}}, {rig.bob.key_id(), {"bob"}}}));
  EXPECT_EQ(seen_attribution.channels_by_key,
            (std::map<std::string, std::set<std::string>>{{rig.bob.key_id(), {"bob/x"}}}));
  // A key counts as unbound here when it has no channel: alice's key has an operator but no
  // channel, and carol's has no binding at all.
  EXPECT_EQ(seen_attribution.unbound_keys, (std::set<std::string>{rig.alice.key_id(), rig.carol.key_id()}));
}

// A path that is set counts as configured even when nothing can be read from it. A missing file, a
// directory, invalid UTF-8 and a malformed line all give the same result: not readable, no digest,
// no patterns. A file with comments only is readable and has a digest, which tells an empty policy
// from a broken one.
TEST(ProtectedPolicyTest, SnapshotFollowsTheFile) {
  ScratchDir dir;
  write_file(dir.file("comments"), "# only\n\n   # comments\n");
  // A lone 0xE9 byte is an accented letter in Latin-1 but not valid UTF-8.
  write_file(dir.file("latin1"), std::string("refs/heads/caf\xe9\n"));
  // A line that is no ref key: the gate refuses on the file, so it is unreadable here too.
  write_file(dir.file("no-key"), "# main\nacme/site.git refs/heads/main\n");
  struct Case {
    std::optional<std::string> path;
    bool configured, readable, has_digest;
    std::vector<std::string> patterns;
  } cases[] = {
      {std::nullopt, false, false, false, {}},
      {dir.file("missing"), true, false, false, {}},
      {dir.file("latin1"), true, false, false, {}},
      {dir.file("no-key"), true, false, false, {}},
      {dir.path(), true, false, false, {}},
      {dir.file("comments"), true, true, true, {}},
  };
  for (const Case& c : cases) {
    std::optional<std::filesystem::path> path;
    if (c.path) path = *c.path;
    // A new cell for each case, so that no state from the case before can carry over.
    PolicyPathCell cell("protected-refs");
    cell.set(path, {}, [](const std::string&) {});
    const ProtectedPolicySnapshot snap = read_protected_policy(cell);
    EXPECT_EQ(snap.configured, c.configured) << c.path.value_or("none");
    EXPECT_EQ(snap.readable, c.readable) << c.path.value_or("none");
    EXPECT_EQ(snap.digest.has_value(), c.has_digest) << c.path.value_or("none");
    EXPECT_EQ(snap.patterns, c.patterns) << c.path.value_or("none");
  }
}

// bindings_available tells an unreadable registry from one without entries. The collections are
// empty in both situations, so an empty unbound_keys must not be read as every key being bound.
TEST(ConcentrationAttributionTest, UnavailableRegistryGivesEmptyCollections) {
  MaterializedView view;
  const ConcentrationAttribution a = build_concentration_attribution(KeyRegistry::unavailable(), view);
  EXPECT_TRUE(a.bindings_configured);
  EXPECT_FALSE(a.bindings_available);
  EXPECT_TRUE(a.operators_by_key.empty());
  EXPECT_TRUE(a.unbound_keys.empty());
  EXPECT_EQ(a.attribution_source, AttributionSource::DurableLog);
}

}  // namespace
}  // namespace orvel::testing
