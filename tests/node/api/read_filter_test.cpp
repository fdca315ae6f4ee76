/*
 * Checks how a serialized view or review document is narrowed to what one requester's grants
 * cover. The tests pass a document with a user name and a request target through
 * filter_by_read_grants and compare the keys that come back. Entries are judged by the repository
 * they belong to, and whole sections by whether the requester holds a node grant. The tests also
 * pin down that being named as a reviewer counts for nothing, and that other targets and
 * non-object bodies return byte for byte.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/api/read_documents.h"

namespace orvel {
namespace {

using nlohmann::json;

// A small view document: one entry per filtered section on each side of the
// grant line (acme/site readable, acme/other not), entries that name no
// repository, the node-wide sections, the paging keys and one unknown key.
const json& fixture() {
  // Parsed on the first call and shared by reference afterwards, so an entry added here changes
  // the expected sets below. r-other and r-other2 name dev1 and dev2 as reviewers of a repository
  // neither has a grant on.
  static const json doc = json::parse(R"({
    "bindings": {"1e-aa": {"operator": "ops"}},
    "build": {"format_version": 1},
    "changes": {"ch-site": {"workspace_id": "acme/site/ws1"}, "ch-other": {"workspace_id": "acme/other/ws2"},
                "ch-loose": {"workspace_id": "ws3"}},
    "checks": {"11-01:ci": {"target_ref": "acme/site.git:refs/heads/main"},
               "11-02:ci": {"target_ref": "acme/other.git:refs/heads/main"},
               "11-03:ci": {"status": "Passed"}},
    "concentration": {}, "log": {"next_seq": 3}, "new_actor_review_outcomes": {}, "newcomer_harm": {},
    "paging": {"next": null}, "refs_omitted": 0, "reviews_omitted": 0,
    "provenance": {"acme/site/ws1": {"intent": "x"}, "acme/other/ws2": {"intent": "y"}, "loose": {"intent": "z"}},
    "refs": {"acme/site.git:refs/heads/main": "11-01", "acme/other.git:refs/heads/main": "11-02"},
    "reviews": {"r-site": {"reviewers": [], "target_ref": "acme/site.git:refs/heads/main"},
                "r-other": {"reviewers": ["dev1/agent"], "target_ref": "acme/other.git:refs/heads/main"},
                "r-other2": {"reviewers": ["dev2"], "target_ref": "acme/other.git:refs/heads/x"},
                "r-none": {"reviewers": [], "target_ref": null}},
    "sequencer_lag": {}, "snapshot": null, "view_growth": {}, "vouches": {}, "witnessed": {},
    "something_new": 1,
    "workspaces": {"acme/site/ws1": "11-04", "acme/other/ws2": "11-05"}
  })");
  return doc;
}

// A null yields the same empty set as an empty object, so presence of a section has to be checked
// apart from its contents, through top_level_for.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key());
  return out;
}

// Repository and node targets are separate: everyone reads every repository but no node-wide
// section, auditor the reverse, and root holds both. "stranger" is left out on purpose, to stand
// for a user with no grants.
GrantTable acl() {
  auto repo = [](const char* name, GrantLevel level) { return LiveGrant{GrantTarget::repository(name), level}; };
  return GrantTable({
      {"dev1", {repo("acme/site", GrantLevel::Read)}},
      {"dev2", {repo("acme/site", GrantLevel::Write)}},
      {"auditor", {LiveGrant{GrantTarget::node(), GrantLevel::Auditor}}},
      {"everyone", {LiveGrant{GrantTarget::every_repo(), GrantLevel::Read}}},
      {"root", {LiveGrant{GrantTarget::every_repo(), GrantLevel::Own}, LiveGrant{GrantTarget::node(), GrantLevel::Write}}},
  });
}

// These sections reach even a requester without grants.
const std::set<std::string> kAlways = {"log", "build", "paging", "refs_omitted", "reviews_omitted"};
// These sections stay in the document for everyone, but their entries are filtered one by one, so
// stranger gets six empty objects rather than six missing keys.
const std::set<std::string> kPerEntry = {"changes", "checks", "provenance", "refs", "reviews", "workspaces"};

std::set<std::string> top_level_for(bool node_wide) {
  std::set<std::string> out = kAlways;
  out.insert(kPerEntry.begin(), kPerEntry.end());
  // A node-wide reader gets all 21 fixture keys, including something_new; others get the 5 + 6
  // listed above. An unknown section is thus withheld unless the requester reads node-wide.
  if (node_wide) out = keys_of(fixture());
  return out;
}

// Entries that name no repository (ch-loose with workspace "ws3", "loose", r-none, 11-03:ci)
// belong to the node-wide side: auditor gets exactly those, and everyone gets all the others.
TEST(ReadFilterTest, KeepsWhatEachRequesterMayRead) {
  struct Case {
    const char* user;
    bool node_wide;
    std::set<std::string> refs, workspaces, provenance, changes, reviews, checks;
  } cases[] = {
      {"dev1", false,
       {"acme/site.git:refs/heads/main"}, {"acme/site/ws1"}, {"acme/site/ws1"}, {"ch-site"},
       {"r-site"},  // not r-other, though dev1 is the operator of a listed reviewer channel
       {"11-01:ci"}},
      {"dev2", false,
       {"acme/site.git:refs/heads/main"}, {"acme/site/ws1"}, {"acme/site/ws1"}, {"ch-site"},
       {"r-site"},  // not r-other2, though dev2 is listed by name
       {"11-01:ci"}},
      {"auditor", true, {}, {}, {"loose"}, {"ch-loose"}, {"r-none"}, {"11-03:ci"}},
      {"everyone", false,
       {"acme/site.git:refs/heads/main", "acme/other.git:refs/heads/main"}, {"acme/site/ws1", "acme/other/ws2"},
       {"acme/site/ws1", "acme/other/ws2"}, {"ch-site", "ch-other"}, {"r-site", "r-other", "r-other2"},
       {"11-01:ci", "11-02:ci"}},
      {"root", true,
       keys_of(fixture()["refs"]), keys_of(fixture()["workspaces"]), keys_of(fixture()["provenance"]),
       keys_of(fixture()["changes"]), keys_of(fixture()["reviews"]), keys_of(fixture()["checks"])},
      {"stranger", false, {}, {}, {}, {}, {}, {}},
  };
  const GrantTable grants = acl();
  for (const Case& c : cases) {
    // The query string shows that the target is matched by its path, not as a whole string.
    const json out = json::parse(filter_by_read_grants(grants, c.user, "/api/view?limit=5", fixture().dump()));
    EXPECT_EQ(keys_of(out), top_level_for(c.node_wide)) << c.user;
    EXPECT_EQ(keys_of(out["refs"]), c.refs) << c.user;
    EXPECT_EQ(keys_of(out["workspaces"]), c.workspaces) << c.user;
    EXPECT_EQ(keys_of(out["provenance"]), c.provenance) << c.user;
    EXPECT_EQ(keys_of(out["changes"]), c.changes) << c.user;
    EXPECT_EQ(keys_of(out["reviews"]), c.reviews) << c.user;
    EXPECT_EQ(keys_of(out["checks"]), c.checks) << c.user;
  }
}

// Only c survives for dev1: a names dev1/x but targets acme/other, while c names dev3 and targets
// acme/site. The reviewer in the query plays no part in this filter.
TEST(ReadFilterTest, PendingReviewsFollowTheReviewRules) {
  const std::string body = R"({"pending":{"a":{"reviewers":["dev1/x"],"target_ref":"acme/other.git:refs/heads/main"},)"
                           R"("b":{"reviewers":["dev3"],"target_ref":"acme/other.git:refs/heads/main"},)"
                           R"("c":{"reviewers":["dev3"],"target_ref":"acme/site.git:refs/heads/main"}},"pending_omitted":0})";
  const json out = json::parse(filter_by_read_grants(acl(), "dev1", "/api/reviews?reviewer=dev1/x", body));
  EXPECT_EQ(keys_of(out["pending"]), (std::set<std::string>{"c"}));
  // The count passes through as it was; the two entries dropped here are not added to it.
  EXPECT_EQ(out["pending_omitted"], 0);
}

// Being named in a review of a repository one may not read shows nothing of
// it, whichever channel names the requester and in whichever part of the
// review (reviewer, verdict, comment, read receipt): only the grant counts.
TEST(ReadFilterTest, BeingNamedInAReviewGrantsNothing) {
  auto repo = [](const char* name) { return LiveGrant{GrantTarget::repository(name), GrantLevel::Read}; };
  // The three users differ in their channel entry: crew has an empty list, dev has one channel,
  // and ops has no entry at all.
  const GrantTable grants({{"crew", {repo("acme/site")}}, {"dev", {repo("acme/site")}}, {"ops", {repo("acme/site")}}},
                          AccountChannels{{"crew", {}}, {"dev", {"dev/agent"}}});
  const json named_everywhere = {{"reviewers", {"crew", "dev", "ops", "dev/agent", "ops/agent"}},
                                 {"verdicts", {{"dev", {{"verdict", "Approve"}}}}},
                                 {"comments", {{{"author", "ops"}, {"body", "hi"}}}},
                                 {"viewed", {{"crew", 4}}},
                                 {"target_ref", "acme/other.git:refs/heads/a"}};
  // The two reviews differ in target_ref alone, so any difference in the outcome must come from
  // the repository.
  json readable = named_everywhere;
  readable["target_ref"] = "acme/site.git:refs/heads/a";
  const json doc = {{"reviews", {{"other", named_everywhere}, {"site", readable}}},
                    {"pending", {{"other", named_everywhere}, {"site", readable}}}};
  for (const char* user : {"crew", "dev", "ops"}) {
    for (const char* target : {"/api/view", "/api/reviews?reviewer=dev"}) {
      const json out = json::parse(filter_by_read_grants(grants, user, target, doc.dump()));
      EXPECT_EQ(keys_of(out["reviews"]), std::set<std::string>{"site"}) << user << " " << target;
      EXPECT_EQ(keys_of(out["pending"]), std::set<std::string>{"site"}) << user << " " << target;
    }
  }
}

TEST(ReadFilterTest, OtherTargetsAndNonObjectsPassUnchanged) {
  // The requester below has no grants, so a body that was filtered by mistake would visibly lose
  // its sections.
  const GrantTable grants = acl();
  const std::string view = fixture().dump();
  struct Case {
    const char* target;
    std::string body;
  } cases[] = {
      {"/api/log?from=0", view},
      {"/api/repos", view},
      {"/api/view", "not json {"},
      {"/api/view", "[1,2,3]"},
      {"/api/reviews", "\"text\""},
      {"/api/view", "{ \"refs\" : 1 }"},  // an object, so rewritten
  };
  for (const Case& c : cases) {
    const std::string out = filter_by_read_grants(grants, "stranger", c.target, c.body);
    // Only the last case starts with a brace and a space, since dump() writes the view without
    // spaces. The lost spaces prove that the body was parsed and written again.
    if (std::string(c.body).starts_with("{ ")) {
      EXPECT_EQ(out, R"({"refs":1})") << "a section of another type is left alone";
    } else {
      EXPECT_EQ(out, c.body) << c.target;
    }
  }
}

}  // namespace
}  // namespace orvel
