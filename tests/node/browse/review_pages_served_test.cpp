// The review page, the repository-reviews page, the reviews-owed page and the
// contribute page as the real orvel-node serves them on loopback, over
// repositories written by git and reviews landed through /api/submit with
// keys the test holds:
//   - the review page's widgets, read-only note, script element and policy
//     for each (node flags, user, review state);
//   - its Changes section for no commit, no destination, nothing to land, a
//     base git refuses, a hostile base that must reach git as no option;
//   - a review naming no repository for each kind of reader;
//   - the owed page under grants, and a review leaving it once answered;
//   - the contribute page with, without and with a hostile Host.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "node/browse/browse_repo_fixture.h"
#include "node/http/http_test_support.h"
#include "node/platform/api_helpers.h"
#include "node/pages/page_shell.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "support/raw_http.h"
#include "support/serving_node.h"
#include "view/op_encode.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::has;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using http::testing::TempDir;
using testing::HttpReply;
using testing::ServingNode;
using testing::Signer;
using testing::TestRepo;

// The text of the section whose heading is `h2`, up to its end.
std::string section(const std::string& page, const std::string& h2) {
  const size_t at = page.find("<section><h2>" + h2 + "</h2>");
  if (at == std::string::npos) return "";
  const size_t end = page.find("</section>", at);
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The value of attribute `name` on the first element after `anchor`.
std::string attribute_after(const std::string& page, const std::string& anchor, const std::string& name) {
  const size_t at = page.find(anchor);
  if (at == std::string::npos) return "";
  const size_t start = page.find(name + "=\"", at);
  if (start == std::string::npos) return "";
  const size_t from = start + name.size() + 2;
  return page.substr(from, page.find('"', from) - from);
}

ContentHash git_id(const std::string& hex) { return ContentHash{kCodecGitSha1, *hex_decode(hex)}; }

// An id needing both escaping and percent-encoding, with more than 12
// characters after its last ':'.
const std::string kOpen = "open:a?b#c&d<e> 0123456789";

// One platform node over its own root, populated with the same reviews.
struct PlatformNode {
  fs::path root;
  std::unique_ptr<ServingNode> node;
  Headers submitter;  // who submits the fixture's ops
};

class ServedReviewPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    agent_ = new Signer(7);
    node_key_ = new Signer(1);
    const fs::path& t = tmp_->path();
    http::testing::write_file(t / "keys", agent_->public_hex() + "\n");  // no name: any channel
    http::testing::write_file(t / "auth",
                              "root:tok-r\nann:tok-a\nbob:tok-b\nolga:tok-o\ncarl:tok-c\naud:tok-u\neve:tok-e\n"
                              "opsy:tok-y\n");
    http::testing::write_file(t / "acl",
                              "root @node write\nroot * write\nann team/tools read\nbob team/tools read\n"
                              "olga team/tools own\ncarl team/tools read\naud @node auditor\naud team/tools read\n"
                              "eve team/tools read\nopsy team/tools read\n");
    hostile_target_ = new fs::path(t / "hostile-output");

    granted_ = start("granted", {"--auth-file", (t / "auth").string(), "--acl-file", (t / "acl").string()},
                     auth("root", "tok-r"));
    open_ = start("open", {}, {});
    read_only_ = start("read-only", {"--read-only-browser"}, {});
    TestRepo bare(t / "bare", "team/tools");
    bare.commit({{"README.md", "tools\n"}}, "one");
    git_only_ = new ServingNode({(t / "bare").string(), "0"}, "");
  }
  static void TearDownTestSuite() {
    delete git_only_;
    delete read_only_;
    delete open_;
    delete granted_;
    delete hostile_target_;
    delete node_key_;
    delete agent_;
    delete tmp_;
  }
  void SetUp() override {
    for (PlatformNode* n : {granted_, open_, read_only_}) ASSERT_NE(n->node->port(), 0) << n->node->err();
    ASSERT_NE(git_only_->port(), 0) << git_only_->err();
  }

  static Headers auth(const std::string& user, const std::string& token) {
    return {{"Authorization", "Basic " + base64_encode(user + ":" + token)}};
  }
  static Headers as(const std::string& user) {
    for (const auto& [name, token] : std::vector<std::pair<std::string, std::string>>{
             {"root", "tok-r"}, {"ann", "tok-a"}, {"bob", "tok-b"}, {"olga", "tok-o"}, {"carl", "tok-c"},
             {"aud", "tok-u"}, {"eve", "tok-e"}, {"opsy", "tok-y"}}) {
      if (name == user) return auth(name, token);
    }
    return {};
  }

  static HttpReply submit(const PlatformNode& n, const Signer& signer, const std::string& channel, OpKind kind) {
    ViewOp op;
    op.kind = std::move(kind);
    const std::string payload = encode_view_op(op);
    const Witness w = signer.sign(channel, payload);
    const Json body = {{"channel", channel},
                       {"payload_hex", hex_lower(payload)},
                       {"key_id", w.key_id},
                       {"signature_hex", hex_lower(w.signature)}};
    return testing::http_request(n.node->port(), "POST", "/api/submit", n.submitter, body.dump());
  }
  static void land(const PlatformNode& n, const std::string& channel, OpKind kind,
                   const Signer* signer = nullptr) {
    const HttpReply r = submit(n, signer ? *signer : *agent_, channel, std::move(kind));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static void request(const PlatformNode& n, const std::string& id, const ContentHash& target,
                      std::optional<std::string> ref, std::vector<std::string> reviewers) {
    land(n, "root", op::RequestReview{id, target, std::move(reviewers), std::move(ref)});
  }

  // A node over a root of its own, with the same repositories (fixed dates:
  // the same commit ids everywhere) and the same reviews.
  static PlatformNode* start(const std::string& name, std::vector<std::string> flags, Headers submitter) {
    auto* n = new PlatformNode{tmp_->path() / name, nullptr, std::move(submitter)};
    TestRepo tools(n->root, "team/tools");
    c1_ = tools.commit({{"README.md", "tools\n"}}, "one");
    tools.branch("feature");
    c2_ = tools.commit({{"f.txt", "hello <b>\n"}}, "two");
    // An empty commit on top of main, on a branch of its own.
    testing::must_git(tools.work(), {"checkout", "-q", "-b", "empty-topic", c1_});
    c3_ = tools.commit({}, "changes nothing");
    TestRepo secret(n->root, "team/secret");
    secret.commit({{"a", "1\n"}}, "one");
    fs::create_directories(n->root / ".orvel");
    http::testing::write_file(n->root / ".orvel" / "node.key", std::string(32, '\x01'));
    fs::permissions(n->root / ".orvel" / "node.key", fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> args = {n->root.string(), "0", "--keys-file", (tmp_->path() / "keys").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    n->node = std::make_unique<ServingNode>(args, tmp_->path().string());
    if (n->node->port() == 0) return n;

    const ContentHash one = git_id(c1_), two = git_id(c2_);
    const std::string main = "team/tools:refs/heads/main";
    request(*n, kOpen, two, main, {"ann", "bob", "olga", "anon"});
    land(*n, "bob", op::PostVerdict{kOpen, "bob", Verdict::RequestChanges, "needs <work>"});
    land(*n, "carl", op::PostComment{kOpen, "c1", "carl", "<i>why</i>"});
    request(*n, "nodest", two, std::nullopt, {"ann", "opsy/agent"});
    request(*n, "nocommit", blake3_content_hash("not a commit"), main, {});
    request(*n, "colon-only", two, "team/tools:", {"ann"});
    request(*n, "hostile", two, "team/tools:--output=" + hostile_target_->string(), {"ann"});
    request(*n, "landed", one, main, {"ann"});
    request(*n, "emptycommit", git_id(c3_), main, {});
    request(*n, "badbase", two, "team/tools:refs/heads/nosuch", {"ann"});
    request(*n, "archived", two, main, {"ann"});
    land(*n, "node/archive", op::ArchiveReview{"archived", true}, node_key_);
    request(*n, "slashed", two, main, {"ann", "olga"});
    land(*n, "ann", op::PostVerdict{"slashed", "ann", Verdict::Approve, ""});
    land(*n, "olga", op::PostVerdict{"slashed", "olga", Verdict::Approve, "fine"});
    land(*n, "node/slash", op::SlashApproval{"slashed", "ann", "key <leaked>"}, node_key_);
    request(*n, "other", two, "team/secret:refs/heads/main", {"eve"});
    request(*n, "eve-owes", two, "team/tools.git:refs/heads/main", {"eve"});
    request(*n, "verdict-me", two, main, {"ann"});
    request(*n, "odd\"repo", two, "we ird/<x>.git:refs/heads/main", {"anon"});
    return n;
  }

  static HttpReply get(const PlatformNode& n, const std::string& target, const std::string& user = "") {
    return testing::http_request(n.node->port(), "GET", target, as(user));
  }
  static std::string review_path(const std::string& id) { return "/r/team/tools/review/" + percent_encode_path(id); }

  static TempDir* tmp_;
  static Signer* agent_;
  static Signer* node_key_;
  static fs::path* hostile_target_;
  static std::string c1_, c2_, c3_;
  static PlatformNode* granted_;    // auth file and ACL; browser writes on
  static PlatformNode* open_;       // no auth file: everyone is "anon"; browser writes on
  static PlatformNode* read_only_;  // no auth file; --read-only-browser
  static ServingNode* git_only_;    // no --keys-file
};

TempDir* ServedReviewPages::tmp_ = nullptr;
Signer* ServedReviewPages::agent_ = nullptr;
Signer* ServedReviewPages::node_key_ = nullptr;
fs::path* ServedReviewPages::hostile_target_ = nullptr;
std::string ServedReviewPages::c1_;
std::string ServedReviewPages::c2_;
std::string ServedReviewPages::c3_;
PlatformNode* ServedReviewPages::granted_ = nullptr;
PlatformNode* ServedReviewPages::open_ = nullptr;
PlatformNode* ServedReviewPages::read_only_ = nullptr;
ServingNode* ServedReviewPages::git_only_ = nullptr;

TEST_F(ServedReviewPages, WidgetsNoteScriptAndPolicyFollowTheFlagsTheUserAndTheReview) {
  struct Case {
    std::string what;
    PlatformNode* node;
    std::string user;
    std::string id;
    bool verdict, comment, read_only_note, script, scripted_policy;
  };
  const Case cases[] = {
      {"reviewer without a verdict", granted_, "ann", kOpen, true, true, false, true, true},
      {"reviewer who answered", granted_, "bob", kOpen, false, true, false, true, true},
      {"reader who is no reviewer", granted_, "carl", kOpen, false, true, false, true, true},
      {"archived review", granted_, "ann", "archived", false, false, false, false, true},
      {"anon is a reviewer without a verdict", open_, "", kOpen, true, false, false, true, true},
      {"anon and no verdict to give", open_, "", "nodest", false, false, false, false, true},
      {"browser writes off", read_only_, "", kOpen, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply r = get(*c.node, review_path(c.id), c.user);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(has(r.body, "<h2>Your verdict</h2>"), c.verdict);
    EXPECT_EQ(has(r.body, "<div id=\"verdict\" hidden"), c.verdict);
    EXPECT_EQ(has(r.body, "<div id=\"comment\" hidden"), c.comment);
    EXPECT_EQ(has(r.body, "This beta keeps browser access read-only."), c.read_only_note);
    EXPECT_EQ(has(r.body, "<script src=\"/static/webauthn.js\" defer></script>"), c.script);
    EXPECT_EQ(r.header("Content-Security-Policy")->find("script-src 'self'") != std::string::npos,
              c.scripted_policy);
    EXPECT_EQ(r.header("ETag"), std::nullopt);
  }

  // The widgets name exactly what the client script reads.
  const std::string page = get(*granted_, review_path(kOpen), "ann").body;
  EXPECT_TRUE(has(page, "<div id=\"verdict\" hidden data-user=\"ann\">"));
  EXPECT_TRUE(has(page, "<p id=\"verdict-said\" class=\"note\" hidden></p>"));
  EXPECT_TRUE(has(page,
                  "<div id=\"comment\" hidden data-review=\"open:a?b#c&amp;d&lt;e&gt; 0123456789\" "
                  "data-user=\"ann\"><textarea id=\"comment-body\" rows=\"3\" maxlength=\"4096\" placeholder=\"What "
                  "do you make of it?\"></textarea><p><button id=\"comment-go\">Sign and post</button></p><p "
                  "id=\"comment-said\" class=\"note\" hidden></p></div>"));
  for (const auto& [cls, verdict, label] :
       {std::tuple{"ok", Verdict::Approve, "Approve"}, std::tuple{"danger", Verdict::RequestChanges, "Request changes"}}) {
    ViewOp op;
    op.kind = op::PostVerdict{kOpen, "ann", verdict, ""};
    const SigningRequest expected = signing_request_for_op("ann", op);
    EXPECT_TRUE(has(page, std::string("<button class=\"verdict ") + cls + "\" data-payload=\"" +
                              expected.payload_hex + "\" data-challenge=\"" + expected.challenge + "\">" + label +
                              "</button>"))
        << cls;
  }
}

TEST_F(ServedReviewPages, AVerdictButtonCarriesBytesTheNodeLandsAndTheReloadShowsTheVerdict) {
  const std::string before = get(*granted_, review_path("verdict-me"), "ann").body;
  const std::string payload_hex = attribute_after(before, "<button class=\"verdict ok\"", "data-payload");
  ASSERT_FALSE(payload_hex.empty()) << before;
  const std::string payload = *hex_decode(payload_hex);
  const Witness w = agent_->sign("ann", payload);
  const Json body = {{"channel", attribute_after(before, "<div id=\"verdict\"", "data-user")},
                     {"payload_hex", payload_hex},
                     {"key_id", w.key_id},
                     {"signature_hex", hex_lower(w.signature)}};
  const HttpReply landed =
      testing::http_request(granted_->node->port(), "POST", "/api/submit", as("ann"), body.dump());
  ASSERT_EQ(landed.status, 200) << landed.body;

  const std::string after = get(*granted_, review_path("verdict-me"), "ann").body;
  EXPECT_TRUE(has(section(after, "Reviewers"), "<b class=\"tag ok\">approve</b>"));
  EXPECT_FALSE(has(after, "id=\"verdict\""));
  EXPECT_TRUE(has(after, "id=\"comment\""));  // the reviewer may still comment
  EXPECT_TRUE(has(after, "<script src=\"/static/webauthn.js\" defer></script>"));
}

TEST_F(ServedReviewPages, ChangesSectionForEachKindOfTargetAndBase) {
  struct Case {
    std::string id;
    std::string expected;
  };
  const std::string no_dest =
      "<p class=\"note\">This review names no destination ref, so there is nothing to diff it against.";
  const Case cases[] = {
      {"nocommit", "<p class=\"empty\">This review names no commit.</p>"},
      {"nodest", no_dest},
      {"colon-only", no_dest},
      {"hostile", no_dest},
      {"landed", "<p class=\"empty\">Nothing to land: the destination already contains this commit.</p>"},
      {"emptycommit", "<p class=\"empty\">This change changes no file: its diff against the destination is empty."},
      {"badbase", "<p class=\"note\">fatal: ambiguous argument &#39;refs/heads/nosuch..."},
      {kOpen, "<span class=\"add\">+hello &lt;b&gt;</span>"},
  };
  for (const Case& c : cases) {
    const HttpReply r = get(*granted_, review_path(c.id), "root");
    ASSERT_EQ(r.status, 200) << c.id << r.body;
    const std::string changes = section(r.body, "Changes");
    EXPECT_TRUE(has(changes, c.expected)) << c.id << "\n" << changes;
    // Only a commit the destination holds is said to be there already.
    EXPECT_EQ(has(changes, "already contains"), c.id == "landed") << c.id << "\n" << changes;
  }
  // A base that reads as an option reached git as none: nothing was written.
  EXPECT_FALSE(fs::exists(*hostile_target_));
  EXPECT_TRUE(has(get(*granted_, review_path("hostile"), "root").body,
                  " onto <span class=\"mono\">team/tools:--output="));

  // The patch of main...<commit>, with its file table.
  const std::string open = section(get(*granted_, review_path(kOpen), "root").body, "Changes");
  EXPECT_TRUE(has(open, "<td class=\"mono\"><a href=\"#f0\">f.txt</a></td>"));
  // No commit: the link is empty and leads to "/commit/".
  EXPECT_TRUE(has(get(*granted_, review_path("nocommit"), "root").body,
                  "Land <a class=\"mono\" href=\"/r/team/tools/commit/\"></a> onto"));
  // Only a colon: the proposal still names it.
  EXPECT_TRUE(has(get(*granted_, review_path("colon-only"), "root").body,
                  " onto <span class=\"mono\">team/tools:</span>."));
  EXPECT_TRUE(has(get(*granted_, review_path("nodest"), "root").body,
                  c2_.substr(0, 12) + "</a> \xE2\x80\x94 this review names no destination ref."));
}

TEST_F(ServedReviewPages, AReviewNamingNoRepositoryIsShownWhereTheApiShowsIt) {
  struct Case {
    PlatformNode* node;
    std::string user;
    int status;
  };
  const Case cases[] = {
      {granted_, "root", 200},  // @node write
      {granted_, "aud", 200},   // @node auditor
      {granted_, "ann", 404},   // a listed reviewer: being named grants nothing
      {granted_, "opsy", 404},  // the operator of a listed reviewer channel, likewise
      {granted_, "bob", 404},   // reads the repository, but nothing more
      {granted_, "carl", 404},
      {open_, "", 200},  // no grants in force
  };
  for (const Case& c : cases) {
    const HttpReply r = get(*c.node, review_path("nodest"), c.user);
    EXPECT_EQ(r.status, c.status) << c.user;
    EXPECT_EQ(has(r.body, "no_such_review"), c.status == 404) << c.user;
    // The API agrees.
    const HttpReply view = testing::http_request(c.node->node->port(), "GET", "/api/view", as(c.user));
    const Json doc = Json::parse(view.body, nullptr, false);
    EXPECT_EQ(doc.is_object() && doc["reviews"].contains("nodest"), c.status == 200) << c.user;
  }
  // The refusal is the same page as for an id nobody requested.
  const HttpReply hidden = get(*granted_, review_path("nodest"), "bob");
  const HttpReply missing = get(*granted_, review_path("nosuch"), "bob");
  EXPECT_TRUE(has(hidden.body, "nodest"));
  EXPECT_TRUE(has(missing.body, "nosuch"));
}

TEST_F(ServedReviewPages, RefusalsOfTheReviewPage) {
  const HttpReply missing = get(*granted_, review_path("nosuch"), "ann");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(has(missing.body, "team/tools: no such review"));
  EXPECT_TRUE(has(missing.body, "no_such_review"));
  EXPECT_TRUE(has(missing.body, "nosuch"));
  EXPECT_TRUE(has(missing.body, "href=\"/r/team/tools/reviews\""));

  // A review of another repository is not found under this one, and is shown
  // under its own.
  EXPECT_EQ(get(*granted_, review_path("other"), "root").status, 404);
  EXPECT_EQ(get(*granted_, "/r/team/secret/review/other", "root").status, 200);
  // A "<repo>.git" target names the same repository.
  EXPECT_EQ(get(*granted_, review_path("eve-owes"), "root").status, 200);

  // Without the platform every review address gives the same 503 notice.
  for (const std::string target : {"/r/team/tools/review/anything", "/r/team/tools/reviews"}) {
    const HttpReply r = testing::http_request(git_only_->port(), "GET", target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_TRUE(has(r.body, "Reviews are not enabled here")) << target;
  }
}

TEST_F(ServedReviewPages, HeaderProposalReviewersAuthorityAndDiscussion) {
  const std::string page = get(*granted_, review_path(kOpen), "carl").body;
  EXPECT_TRUE(has(page, "<title>team/tools: review open:a?b#c&amp;d&lt;e&gt; 0123456789</title>"));
  EXPECT_TRUE(has(page,
                  "<h1><a href=\"/r/team/tools\">team/tools</a> \xC2\xB7 review open:a?b#c&amp;d&lt;e&gt; "
                  "0\xE2\x80\xA6</h1>"));
  EXPECT_TRUE(has(page, "<tr><td>change</td><td class=\"mono\">open:a?b#c&amp;d&lt;e&gt; 0123456789</td></tr>"));
  EXPECT_TRUE(has(page, "<a class=\"mono\" href=\"/r/team/tools/commit/" + c2_ + "\">" + c2_.substr(0, 12) +
                            "</a> onto <span class=\"mono\">team/tools:refs/heads/main</span>."));
  const std::string reviewers = section(page, "Reviewers");
  EXPECT_TRUE(has(reviewers, "<tr><td class=\"mono\"><a href=\"/p/bob\">bob</a></td><td class=\"said\"><b "
                             "class=\"tag danger\">changes</b></td><td class=\"remark\">needs &lt;work&gt;</td></tr>"));
  EXPECT_TRUE(has(reviewers, "<a href=\"/p/ann\">ann</a></td><td class=\"said\"><b class=\"tag pending\">waiting</b>"));
  EXPECT_TRUE(has(reviewers, "an owner's assent is what lands it and no amount of other approval substitutes. "
                             "Waiting on <b>olga</b>."));
  EXPECT_TRUE(has(section(page, "Discussion"),
                  "<ol class=\"thread\"><li><div class=\"who\"><span class=\"name\">carl</span><span "
                  "class=\"mono\">op "));
  EXPECT_TRUE(has(section(page, "Discussion"), "<p class=\"body\">&lt;i&gt;why&lt;/i&gt;</p></li></ol>"));

  // A slashed approval, the re-review row, and an owner's approval.
  const std::string slashed = get(*granted_, review_path("slashed"), "carl").body;
  EXPECT_TRUE(has(slashed, "<tr><td>re-review</td><td><b class=\"tag warn\">required</b></td></tr>"));
  EXPECT_TRUE(has(slashed, "<b class=\"tag ok\">approve</b> <b class=\"tag danger\">slashed</b> <span "
                           "class=\"muted\">key &lt;leaked&gt;</span>"));
  EXPECT_TRUE(has(slashed, "Approved by <b>olga</b>."));

  // No owner: approval weight lands it. Unassigned: the lede and the callout.
  EXPECT_TRUE(has(get(*open_, review_path(kOpen)).body,
                  "Nobody holds <b>own</b> on this repository, so approval weight is what lands it: this review "
                  "stands at <b>0</b>, from approvals by distinct operators."));
  const std::string unassigned = section(get(*granted_, review_path("nocommit"), "root").body, "Reviewers");
  EXPECT_TRUE(has(unassigned, "<p class=\"lede\">Nobody is assigned."));
  EXPECT_TRUE(has(unassigned, "<p class=\"authority\">"));
  // Archived: its discussion was dropped.
  EXPECT_TRUE(has(get(*granted_, review_path("archived"), "ann").body,
                  "<p class=\"empty\">This review was archived; its discussion was dropped with its verdicts."));
}

// What an unassigned review, and a repository without reviews, tell the
// reader to do depends on whether this node draws reviewers: with a reviewer
// pool a review naming none is answered with an assignment; without one the
// reader names them.
TEST_F(ServedReviewPages, NoReviewersIsAnsweredByTheDrawOnlyWhereTheNodeHasAPool) {
  const std::string draw =
      "Ask for the draw: a <code>RequestReview</code> naming no reviewers is answered by this node with an "
      "assignment. On a node started <code>--require-assignment</code> that is the only way a reviewer list is ever "
      "set.";
  const std::string name_them =
      "Name the reviewers yourself: this node has no reviewer pool, so it draws nobody for a "
      "<code>RequestReview</code> naming none. Request the review again under the same id with its reviewers listed "
      "in the <code>RequestReview</code>.";
  const std::string list_draw = "Name no reviewers and this node draws them for you.";
  const std::string list_name_them =
      "Name its reviewers in the request: this node has no reviewer pool, so a review naming none stays unassigned.";

  // The contribute page and an empty /status say the same.
  const std::string contribute_draw = "it, drawing your reviewers itself.";
  const std::string contribute_name_them = "it; this node has no reviewer pool, so you name your reviewers.";
  const std::string status_draw = "Name no reviewers and this node draws them.";

  // These nodes were started without --reviewers-file.
  for (PlatformNode* n : {granted_, open_}) {
    const std::string unassigned = section(get(*n, review_path("nocommit"), "root").body, "Reviewers");
    EXPECT_TRUE(has(unassigned, name_them)) << unassigned;
    EXPECT_FALSE(has(unassigned, "Ask for the draw"));
    const std::string none = get(*n, "/r/team/nodir/reviews", "root").body;
    EXPECT_TRUE(has(none, list_name_them)) << none;
    EXPECT_FALSE(has(none, list_draw));
    const std::string contribute = get(*n, "/r/team/tools/contribute", "root").body;
    EXPECT_TRUE(has(contribute, contribute_name_them)) << contribute;
    EXPECT_TRUE(has(contribute, "<strong>You name your reviewers.</strong>")) << contribute;
    EXPECT_FALSE(has(contribute, "draws the reviewers itself"));
    EXPECT_FALSE(has(contribute, "Name none and the node draws them"));
  }

  // A pool whose only reviewer is the author's own operator: the draw finds
  // nobody, so the review stays unassigned on a node that does draw.
  const fs::path& t = tmp_->path();
  http::testing::write_file(t / "pool", "root\n");
  PlatformNode pooled{t / "pooled", nullptr, {}};
  TestRepo tools(pooled.root, "team/tools");
  const std::string commit = tools.commit({{"README.md", "tools\n"}}, "one");
  pooled.node = std::make_unique<ServingNode>(
      std::vector<std::string>{pooled.root.string(), "0", "--keys-file", (t / "keys").string(), "--reviewers-file",
                               (t / "pool").string()},
      t.string());
  ASSERT_NE(pooled.node->port(), 0) << pooled.node->err();
  // Before any review: an empty /status, here and on a node without a pool.
  EXPECT_TRUE(has(get(pooled, "/status").body, status_draw));
  {
    PlatformNode unpooled{t / "unpooled", nullptr, {}};
    fs::create_directories(unpooled.root);
    unpooled.node = std::make_unique<ServingNode>(
        std::vector<std::string>{unpooled.root.string(), "0", "--keys-file", (t / "keys").string()}, t.string());
    ASSERT_NE(unpooled.node->port(), 0) << unpooled.node->err();
    const std::string empty = get(unpooled, "/status").body;
    EXPECT_TRUE(has(empty, list_name_them)) << empty;
    EXPECT_FALSE(has(empty, status_draw));
  }
  const std::string contribute = get(pooled, "/r/team/tools/contribute").body;
  EXPECT_TRUE(has(contribute, contribute_draw)) << contribute;
  EXPECT_TRUE(has(contribute, "<strong>You do not choose your reviewers.</strong>")) << contribute;
  EXPECT_FALSE(has(contribute, "no reviewer pool"));
  const HttpReply requested =
      submit(pooled, *agent_, "root", op::RequestReview{"drawn", git_id(commit), {}, "team/tools:refs/heads/main"});
  ASSERT_EQ(requested.status, 200) << requested.body;
  EXPECT_TRUE(has(requested.body, "assignment_error")) << requested.body;
  const std::string unassigned = section(get(pooled, review_path("drawn")).body, "Reviewers");
  EXPECT_TRUE(has(unassigned, "<p class=\"lede\">Nobody is assigned.")) << unassigned;
  EXPECT_TRUE(has(unassigned, draw)) << unassigned;
  EXPECT_FALSE(has(unassigned, "no reviewer pool"));
  const std::string none = get(pooled, "/r/team/nodir/reviews").body;
  EXPECT_TRUE(has(none, list_draw)) << none;
}

TEST_F(ServedReviewPages, RepositoryReviewsListsEveryReviewOfTheRepositoryWithWorkingLinks) {
  const HttpReply r = get(*granted_, "/r/team/tools/reviews", "carl");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("ETag"), std::nullopt);
  EXPECT_TRUE(has(r.body, "<span class=\"pill\">11 reviews</span>"));
  const std::string link = "/r/team/tools/review/open%3Aa%3Fb%23c%26d%3Ce%3E%200123456789";
  EXPECT_TRUE(has(r.body, "<a href=\"" + link + "\" title=\"open:a?b#c&amp;d&lt;e&gt; 0123456789\">"
                              "open:a?b#c&amp;d&lt;e&gt; 0\xE2\x80\xA6</a>"));
  EXPECT_EQ(get(*granted_, link, "carl").status, 200);
  EXPECT_TRUE(has(r.body, "<details><summary>1 of 4</summary>"));
  EXPECT_TRUE(has(r.body, "<td><span class=\"muted\">unassigned</span></td>"));
  EXPECT_FALSE(has(r.body, "review/nodest"));  // names no repository
  EXPECT_FALSE(has(r.body, "review/other"));

  const HttpReply one = get(*granted_, "/r/team/secret/reviews", "root");
  EXPECT_TRUE(has(one.body, "<span class=\"pill\">1 review</span>"));
  // A readable name without a directory: the empty state, not a 404.
  const HttpReply none = get(*granted_, "/r/team/nodir/reviews", "root");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(has(none.body, "<span class=\"pill\">0 reviews</span>"));
  EXPECT_TRUE(has(none.body, "No review proposes to land on this repository."));
}

TEST_F(ServedReviewPages, OwedPageKeepsToReadableRepositoriesAndDropsAnAnsweredReview) {
  const HttpReply ann = get(*granted_, "/reviews", "ann");
  ASSERT_EQ(ann.status, 200);
  // kOpen, colon-only, hostile, landed, badbase, verdict-me (unless answered
  // already by its own test); not the archived one, nor the one she answered.
  EXPECT_TRUE(has(ann.body, "waiting on you</span>"));
  EXPECT_TRUE(has(ann.body, "review/open%3Aa%3Fb%23c%26d%3Ce%3E%200123456789\""));
  EXPECT_FALSE(has(ann.body, "review/archived\""));
  EXPECT_FALSE(has(ann.body, "review/slashed\""));
  EXPECT_FALSE(has(ann.body, "review/nodest\""));

  // eve is drawn on team/secret too, which she may not read.
  const HttpReply eve = get(*granted_, "/reviews", "eve");
  EXPECT_TRUE(has(eve.body, "<span class=\"pill\">1 review waiting on you</span>"));
  EXPECT_TRUE(has(eve.body,
                  "<tr><td><a href=\"/r/team/tools/review/eve-owes\" title=\"eve-owes\">eve-owes</a></td><td><a "
                  "href=\"/r/team/tools\">team/tools</a></td><td class=\"mono muted\">team/tools.git:refs/heads/"
                  "main</td><td><b class=\"tag pending\">open</b></td><td class=\"num\">0 of 1</td></tr>"));
  EXPECT_FALSE(has(eve.body, "team/secret"));
  // Without grants in force every owed review stays; a repository name from
  // the view is percent-encoded in links and escaped.
  const HttpReply anon = get(*open_, "/reviews");
  EXPECT_TRUE(has(anon.body, "<span class=\"pill\">2 reviews waiting on you</span>"));
  EXPECT_TRUE(has(anon.body,
                  "<td><a href=\"/r/we%20ird/%3Cx%3E/review/odd%22repo\" title=\"odd&quot;repo\">odd&quot;repo</a>"
                  "</td><td><a href=\"/r/we%20ird/%3Cx%3E\">we ird/&lt;x&gt;</a></td>"));

  land(*granted_, "eve", op::PostVerdict{"eve-owes", "eve", Verdict::Approve, ""});
  const HttpReply answered = get(*granted_, "/reviews", "eve");
  EXPECT_TRUE(has(answered.body, "<span class=\"pill\">0 reviews waiting on you</span>"));
  EXPECT_TRUE(has(answered.body, "Nothing is waiting on you."));

  const HttpReply off = testing::http_request(git_only_->port(), "GET", "/reviews");
  EXPECT_EQ(off.status, 200);
  EXPECT_TRUE(has(off.body, "its platform API is switched off, so it holds no reviews to owe you."));
  EXPECT_FALSE(has(off.body, "waiting on you"));
}

TEST_F(ServedReviewPages, ContributePageOfAnEmptyRepositoryProposesOntoTheBranchItsHeadNames) {
  // No branch exists yet, so the page cannot pick one from the list; it must
  // not fall back to a name the repository's HEAD does not make.
  const fs::path bare = open_->root / "team" / "fresh.git";
  testing::must_git(open_->root, {"init", "-q", "--bare", "--initial-branch=trunk", bare.string()});
  const HttpReply r = get(*open_, "/r/team/fresh/contribute");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<pre class=\"cmd\">git push origin HEAD:refs/for/trunk/your-name/my-topic</pre>"));
}

TEST_F(ServedReviewPages, ContributePageNamesThisNodeOnlyByAPlainHost) {
  const uint16_t port = granted_->node->port();
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const HttpReply r = get(*granted_, "/r/team/tools/contribute", "carl");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<title>team/tools: how to contribute</title>"));
  EXPECT_TRUE(has(r.body, "<pre class=\"cmd\">git clone " + self + "/team/tools.git</pre>"));
  EXPECT_TRUE(has(r.body, "<pre class=\"cmd\">orvel join &#39;" + self + "/join?i=\xE2\x80\xA6&amp;k=\xE2\x80\xA6&#39;</pre>"));
  EXPECT_TRUE(has(r.body, "<pre class=\"cmd\">git push origin HEAD:refs/for/main/your-name/my-topic</pre>"));
  EXPECT_TRUE(has(r.body, "This node issues no invites"));  // no accounts file
  EXPECT_TRUE(has(r.body, "orvel join &lt;link&gt; | &lt;api&gt; &lt;invite-file&gt; &lt;key-file&gt;  [--user"));

  const auto auth_line = "Authorization: " + as("carl")[0].second + "\r\n";
  struct Case {
    std::string what;
    std::string request;
  };
  const Case cases[] = {
      {"no Host", "GET /r/team/tools/contribute HTTP/1.0\r\n" + auth_line + "\r\n"},
      {"hostile Host",
       "GET /r/team/tools/contribute HTTP/1.1\r\nHost: a\"><script>x</script>\r\nConnection: close\r\n" + auth_line +
           "\r\n"},
      {"Host with a shell word", "GET /r/team/tools/contribute HTTP/1.1\r\nHost: a.example;rm\r\nConnection: close\r\n" +
                                     auth_line + "\r\n"},
  };
  for (const Case& c : cases) {
    const testing::RawExchange x = testing::raw_exchange(port, c.request);
    ASSERT_EQ(x.status, 200) << c.what << x.raw;
    EXPECT_TRUE(has(x.raw, "<pre class=\"cmd\">git clone &lt;this node&gt;/team/tools.git</pre>")) << c.what;
    EXPECT_TRUE(has(x.raw, "orvel join &#39;&lt;this node&gt;/join?i=")) << c.what;
    EXPECT_FALSE(has(x.raw, "<script>x")) << c.what;
    EXPECT_FALSE(has(x.raw, "a.example")) << c.what;
  }
  // The page is the same without the platform.
  const HttpReply bare = testing::http_request(git_only_->port(), "GET", "/r/team/tools/contribute");
  EXPECT_EQ(bare.status, 200);
  EXPECT_TRUE(has(bare.body, "/team/tools.git</pre>"));
}

}  // namespace
}  // namespace orvel
