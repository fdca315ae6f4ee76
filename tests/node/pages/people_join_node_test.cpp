// The people page, the join pages and the front door as a running
// orvel-node serves them to curl: the people page's course (503, 403, page),
// each action's redirect word, the body limit, the cross-origin refusals, the
// invite link shown once, the contact line as a table, the /join states with
// their headers, a redemption that fails and one that works, and hostile Host
// values on every page that prints a host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "common/base64.h"
#include "node/access/accounts_file.h"
#include "node/accounts/account_tokens.h"
#include "node/http/response_senders.h"
#include "node/pages/curl_fetch.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using http::testing::read_file;
using http::testing::run_program;
using http::testing::TempDir;
using http::testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Whole seconds since the epoch, the unit in which the accounts file's times are written by this
// suite, so offsets such as now + 7200 read directly as two hours.
uint64_t unix_now_secs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The mask drops the file type bits and keeps the permission bits along with setuid, setgid and
// sticky. A path that cannot be read gives 0, so a comparison with 0600 fails for a missing file
// instead of passing by accident.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Compared with == as a vector of pairs, so the order counts as much as the values. The test of a
// node without accounts erases index 4, X-Robots-Tag, from a copy; a header added or moved ahead
// of it means changing that index too.
const Headers kJoinHeaders = {{"Content-Type", "text/html; charset=utf-8"},
                              {"Cache-Control", "no-store"},
                              {"Content-Security-Policy", std::string(http::kPagePolicy)},
                              {"Referrer-Policy", "same-origin"},
                              {"X-Robots-Tag", "noindex, nofollow"},
                              {"X-Content-Type-Options", "nosniff"}};

// A node with an operator "root" (@node write), a reader "plain", one
// repository and an accounts file written before start: two waiting requests
// and one no test answers (one more, expired), a named invite, an open seat, an expired invite.
class PeopleJoinNode : public ::testing::Test {
 protected:
  // One node serves every test of the suite, so what a test changes stays changed for the next
  // one. The tests rely on running in the order they are written: the people page needs Cy and Dee
  // still waiting, and the grant test then uses both up. The accounts file has to be complete
  // before the node is started on it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path d = dir_->path();
    fs::create_directories(d / "repos" / "acme");
    ASSERT_EQ(run_program({"git", "init", "-q", "--bare", (d / "repos/acme/site.git").string()}).status, 0);
    write_file(d / "auth", "root:op-token\nplain:plain-token\n");
    write_file(d / "acl", "root @node write\nplain * read\n");
    // Read once, so that all the times below are offsets from the same instant.
    const uint64_t now = unix_now_secs();
    // The map key is the id a link carries as i=. The plain text given to secret_digest_text is
    // what the tests send as k=; only its digest goes into the file.
    AccountsState state;
    // A request's two times are when it was made, then when it expires. Cy asked 50 seconds before
    // Dee, and the people page test expects Cy's row first.
    state.requests["ask-cy"] = AccessRequest{secret_digest_text("s-cy"), "Cy", "docs", now - 100, now + 86400};
    state.requests["ask-dee"] = AccessRequest{secret_digest_text("s-dee"), "Dee", "", now - 50, now + 86400};
    // Half an hour short of a day: the page says "about 23 hours" however
    // long the node takes to start (a whole day reads "24" within its first second).
    state.requests["ask-fin"] = AccessRequest{secret_digest_text("s-fin"), "Fin", "", now - 10, now + 86400 - 1800};
    // Expired a second before the node starts, so it must be missing from the people page, refuse
    // a grant and show an invalid link.
    state.requests["ask-old"] = AccessRequest{secret_digest_text("s-old"), "Old", "", now - 999, now - 1};
    // An invite's two times come the other way round from a request's: expiry first, then when it
    // was made. This one fixes the user name, which is why the last test can redeem it without
    // sending a user field. Its grant is spelled with .git and the next one without; the clone
    // line is expected to end in /acme/site.git for both.
    state.invites["invite-ada"] = Invite{secret_digest_text("s-ada"), {"acme/site.git write"}, "root",
                                         std::string("ada"), std::nullopt, now + 7200, now};
    // No fixed name: whoever redeems it picks one. The cross-origin test must leave it open,
    // because the redemption test further down spends it.
    state.invites["invite-open"] =
        Invite{secret_digest_text("s-open"), {"acme/site read"}, "root", std::nullopt, std::nullopt, now + 7200, now};
    state.invites["invite-gone"] =
        Invite{secret_digest_text("s-gone"), {"acme/site read"}, "root", std::nullopt, std::nullopt, now - 1, now - 9};
    write_file(d / "accounts.json", serialize_accounts_state(state));
    // Port 0 lets the system pick a free port, read back through node_->port(). The limit of 512
    // bytes is what the oversized post is measured against.
    node_ = new testing::ServingNode({(d / "repos").string(), "0", "--auth-file", (d / "auth").string(), "--acl-file",
                                      (d / "acl").string(), "--accounts-file", (d / "accounts.json").string(),
                                      "--api-body-limit", "512"},
                                     d.string());
  }
  // The node goes before the directory, since its repositories and accounts file lie inside it.
  static void TearDownTestSuite() {
    delete node_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(node_->port(), 0) << node_->err(); }

  // The address is the number, not localhost, and the tests expect the same host back in the
  // invite link and the clone line.
  static std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(node_->port()) + std::string(path);
  }
  static fs::path root() { return dir_->path() / "repos"; }
  // Despite its name this also posts: curl switches to POST when extra holds --data-raw. No
  // credentials are sent unless the caller adds -u.
  Fetched get(std::string_view path, std::vector<std::string> extra = {}) {
    extra.push_back(url(path));
    return fetch(extra, scratch_);
  }
  Fetched as_root(std::string_view path, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-u", "root:op-token"});
    return get(path, std::move(extra));
  }
  // The form goes out exactly as given, so values have to be form-encoded already. Unlike --data,
  // --data-raw does not treat a leading @ as a file name.
  Fetched post_people(const std::string& form, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--data-raw", form});
    return as_root("/people", std::move(extra));
  }
  // Gives the whole Location value, path and query, not just the word after said=. Without a
  // redirect the text carries the status instead, so a failed comparison shows what the node
  // answered.
  std::string said(const Fetched& f) {
    for (const auto& [name, value] : f.headers) {
      if (name == "Location") return value;
    }
    return "(no Location; status " + std::to_string(f.status) + ")";
  }

  static TempDir* dir_;
  static testing::ServingNode* node_;
  TempDir scratch_;
};

TempDir* PeopleJoinNode::dir_ = nullptr;
testing::ServingNode* PeopleJoinNode::node_ = nullptr;

TEST_F(PeopleJoinNode, PeopleCourseRefusesReadersAndShowsOperatorsThePage) {
  Fetched f = get("/people", {"-u", "plain:plain-token"});
  EXPECT_EQ(f.status, 403);
  EXPECT_NE(f.body.find("<h1>Not yours to see</h1>"), std::string::npos);
  // The same refusal has to cover the action, not only the page: a reader's well-formed post is
  // turned away too.
  f = get("/people", {"-u", "plain:plain-token", "--data-raw", "action=contact&contact=x"});
  EXPECT_EQ(f.status, 403);
  // The word in the query only selects the sentence printed at the top; this is a plain GET and
  // carries out no action.
  f = as_root("/people?said=bad");
  EXPECT_EQ(f.status, 200);
  const Headers want = {{"Content-Type", "text/html; charset=utf-8"},
                        {"Cache-Control", "private, no-store"},
                        {"Content-Security-Policy", std::string(http::kPagePolicy)},
                        {"Referrer-Policy", "same-origin"},
                        {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(page_headers_of(f), want);
  EXPECT_NE(f.body.find("<p class=\"lede\">That did not work. Nothing changed.</p>"), std::string::npos);
  // Also fails when Cy's row is missing, because find then returns npos, the largest possible
  // value.
  EXPECT_LT(f.body.find("<tr><td>Cy</td>"), f.body.find("<tr><td>Dee</td>"));
  EXPECT_EQ(f.body.find("<tr><td>Old</td>"), std::string::npos);
  // The repository lies on disk as acme/site.git, but the choice is offered without the suffix.
  EXPECT_NE(f.body.find("<option value=\"acme/site\">acme/site</option>"), std::string::npos);
}

// Starts a node of its own, with credentials and rules but no accounts file, as the shared one
// always has accounts. The operator gets past the access check and meets the 503; a visitor at
// /join gets an ordinary page with status 200.
TEST_F(PeopleJoinNode, PeopleOnANodeWithoutAccountsIs503) {
  TempDir d;
  fs::create_directories(d.path() / "repos");
  write_file(d.path() / "auth", "root:op-token\n");
  write_file(d.path() / "acl", "root @node write\n");
  testing::ServingNode plain({(d.path() / "repos").string(), "0", "--auth-file", (d.path() / "auth").string(),
                              "--acl-file", (d.path() / "acl").string()},
                             d.path().string());
  ASSERT_NE(plain.port(), 0) << plain.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(plain.port());
  Fetched f = fetch({"-u", "root:op-token", base + "/people"}, scratch_);
  EXPECT_EQ(f.status, 503);
  EXPECT_NE(f.body.find("accounts_disabled"), std::string::npos);
  f = fetch({base + "/join?i=a&k=b"}, scratch_);
  EXPECT_EQ(f.status, 200);
  EXPECT_NE(f.body.find("<h1>This node does not accept invites</h1>"), std::string::npos);
  EXPECT_EQ(page_headers_of(f), kJoinHeaders);
  // The front door without an accounts file: no ask section, no script.
  f = fetch({base + "/"}, scratch_);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body.find("<script"), std::string::npos);
  Headers door = kJoinHeaders;
  door.erase(door.begin() + 4);  // no X-Robots-Tag off /join
  EXPECT_EQ(page_headers_of(f), door);
}

// The rows run in order against the same state. The grant without a level must leave ask-cy
// waiting, or the complete grant two rows later would answer "bad"; once that has succeeded,
// declining the same id is "bad" in turn.
TEST_F(PeopleJoinNode, ActionsAnswerWithTheirRedirectWord) {
  struct Case {
    std::string form;
    std::string word;
  } cases[] = {
      {"action=nothing", "bad"},
      {"action=grant&request_id=ask-cy&repo=acme%2Fsite", "bad"},
      {"action=grant&request_id=ask-old&repo=acme%2Fsite&level=read", "bad"},
      {"action=grant&request_id=ask-cy&repo=acme%2Fsite&level=read", "granted"},
      {"action=decline&request_id=ask-cy", "bad"},  // granted already: no longer a request
      {"action=decline&request_id=ask-dee", "declined"},
  };
  for (const Case& c : cases) {
    Fetched f = post_people(c.form);
    // Success and refusal are both a 303 with an empty body, so the word in Location is the only
    // thing that tells them apart.
    EXPECT_EQ(f.status, 303) << c.form;
    EXPECT_EQ(said(f), "/people?said=" + c.word) << c.form;
    EXPECT_TRUE(f.body.empty());
  }
  // The requester's link now shows the invite; the declined one is not valid.
  EXPECT_NE(get("/join?i=ask-cy&k=s-cy").body.find("<h1>You&#39;re invited</h1>"), std::string::npos);
  // The secret is the right one, so it is the decline that makes this link invalid.
  EXPECT_NE(get("/join?i=ask-dee&k=s-dee").body.find("<h1>This invite is not valid</h1>"), std::string::npos);
  EXPECT_EQ(as_root("/people").body.find("<tr><td>Dee</td>"), std::string::npos);
}

TEST_F(PeopleJoinNode, OversizedAndCrossOriginPostsChangeNothing) {
  // The text before the value is 23 bytes long, so 512 - 23 = 489 letters fill the body exactly to
  // the limit. The extra "x" posted below makes 513, the smallest size that must be refused.
  const std::string form = "action=contact&contact=" + std::string(512 - 23, 'x');  // 512 bytes
  ASSERT_EQ(form.size(), 512u);
  Fetched f = post_people(form + "x");
  EXPECT_EQ(f.status, 413);
  EXPECT_EQ(f.body, R"({"actual_bytes":513,"error":"request body too large","limit_bytes":512})");
  // Operator credentials and an acceptable value, so the foreign Origin is the only ground for
  // refusal.
  f = post_people("action=contact&contact=evil", {"-H", "Origin: http://evil.example"});
  EXPECT_EQ(f.status, 403);
  EXPECT_NE(f.body.find("cross_origin"), std::string::npos);
  // Holds only while no earlier test has saved a contact line; the contact table, which creates
  // this file, has to stay below.
  EXPECT_FALSE(fs::exists(root() / ".orvel/contact"));
  // Id, secret and name would all do for a redemption. The checks after it make sure that no
  // account session was handed out and that the invite is still open.
  f = get("/join", {"-H", "Origin: http://evil.example", "--data-raw", "i=invite-open&k=s-open&user=mallory"});
  EXPECT_EQ(f.status, 403);
  EXPECT_NE(f.body.find("cross_origin"), std::string::npos);
  for (const auto& [name, value] : f.headers) EXPECT_NE(name, "Set-Cookie");
  EXPECT_NE(get("/join?i=invite-open&k=s-open").body.find("<h1>You&#39;re invited</h1>"), std::string::npos);
}

TEST_F(PeopleJoinNode, InviteLinkIsShownOnce) {
  Fetched f = post_people("action=invite&display_name=Eve&repo=acme%2Fsite&level=write");
  // Minting answers with a page, not the 303 of the other actions, because this reply is where the
  // link is shown.
  ASSERT_EQ(f.status, 200);
  std::smatch m;
  // Group 1 is the whole link, 2 the id and 3 the secret. The pattern has &amp; because the link
  // is escaped for HTML.
  ASSERT_TRUE(std::regex_search(f.body, m, std::regex("<pre class=\"cmd\">(http://127\\.0\\.0\\.1:[0-9]+/join\\?i="
                                                      "(invite-[^&]+)&amp;k=([^<]+))</pre>")));
  const std::string id = m[2];
  const std::string secret = m[3];
  EXPECT_NE(f.body.find("<h2>A link for Eve</h2>"), std::string::npos);
  // Nowhere else: not on the page, not in the accounts file.
  Fetched page = as_root("/people");
  EXPECT_NE(page.body.find("<h2>Invited, not yet arrived</h2>"), std::string::npos);
  EXPECT_NE(page.body.find("<tr><td>Eve</td><td class=\"mono\">acme/site write</td></tr>"), std::string::npos);
  EXPECT_EQ(page.body.find(secret), std::string::npos);
  EXPECT_EQ(read_file(dir_->path() / "accounts.json").find(secret), std::string::npos);
  // Opening the link only displays the invite; redeeming it takes a post.
  EXPECT_NE(get("/join?i=" + id + "&k=" + secret).body.find("<h1>You&#39;re invited</h1>"), std::string::npos);
}

TEST_F(PeopleJoinNode, ContactLineTable) {
  const fs::path file = root() / ".orvel/contact";
  // Each content is what the file must hold after its row, so rows depend on those before them.
  // The 201 letters and the tab (%09) are refused and leave the 200 letters of the first row. In
  // "+++ops%40example.org++" each plus decodes to a space, the outer spaces are trimmed and %40
  // becomes @. An empty value removes the file, and the last row leaves the address that the pages
  // are checked for below.
  struct Case {
    std::string form_value;  // already form-encoded
    std::string word;
    std::optional<std::string> content;
  } cases[] = {
      {std::string(200, 'a'), "contact", std::string(200, 'a') + "\n"},
      {std::string(201, 'b'), "bad", std::string(200, 'a') + "\n"},
      {"a%09b", "bad", std::string(200, 'a') + "\n"},
      {"+++ops%40example.org++", "contact", "ops@example.org\n"},
      {"", "contact", std::nullopt},
      {"", "contact", std::nullopt},  // removing it again is fine
      {"https%3A%2F%2Fexample.org%2Fhi", "contact", "https://example.org/hi\n"},
  };
  for (const Case& c : cases) {
    Fetched f = post_people("action=contact&contact=" + c.form_value);
    EXPECT_EQ(said(f), "/people?said=" + c.word) << c.form_value;
    if (c.content) {
      EXPECT_EQ(read_file(file), *c.content) << c.form_value;
      EXPECT_EQ(mode_of(file), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.form_value;
    }
  }
  // Read back by the people page and the front door.
  EXPECT_NE(as_root("/people").body.find("name=\"contact\" maxlength=\"200\" value=\"https://example.org/hi\">"),
            std::string::npos);
  Fetched door = get("/");
  EXPECT_NE(door.body.find("or write to <a href=\"https://example.org/hi\">https://example.org/hi</a>."),
            std::string::npos);
  EXPECT_NE(door.body.find("Without it, write to <a href=\"https://example.org/hi\">"), std::string::npos);
}

TEST_F(PeopleJoinNode, JoinStatesWithStatusAndHeaders) {
  struct Case {
    std::string target;
    std::string heading;
    bool script;
  } cases[] = {
      {"/join", "This invite is not valid", false},
      {"/join?i=invite-ada", "This invite is not valid", false},
      {"/join?i=nobody&k=nothing", "This invite is not valid", false},
      {"/join?i=invite-ada&k=s-ada", "You&#39;re invited", false},  // no --passkeys: no script
      {"/join?i=ask-old&k=s-old", "This invite is not valid", false},
      {"/join?i=invite-gone&k=s-gone", "This invite is not valid", false},
  };
  // A missing secret, an unknown id and an expired invite all give the same status, headers and
  // heading, so the answer does not reveal which ids exist.
  for (const Case& c : cases) {
    Fetched f = get(c.target);
    EXPECT_EQ(f.status, 200) << c.target;
    EXPECT_EQ(page_headers_of(f), kJoinHeaders) << c.target;
    EXPECT_NE(f.body.find("<h1>" + c.heading + "</h1>"), std::string::npos) << c.target;
  }
  // A pending request shows the asked page.
  Fetched asked = get("/join?i=ask-fin&k=s-fin");
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(page_headers_of(asked), kJoinHeaders);
  EXPECT_NE(asked.body.find("<h1>You asked</h1><div class=\"sub\"><span class=\"pill\">Fin</span>"),
            std::string::npos);
  // The expiry lies 84600 seconds after the fixture's clock reading, which is 23.5 hours; rounded
  // down it stays 23 until 1800 seconds have gone by.
  EXPECT_NE(asked.body.find("<p class=\"mono\">expires in about 23 hours</p>"), std::string::npos);
}

TEST_F(PeopleJoinNode, FailedRedemptionLeavesTheInviteAndAGoodOneMakesTheAccount) {
  // The right secret with a name that holds a space is a 400, while a wrong secret is a 403.
  // Neither may use up the invite, since the third post redeems the same one.
  Fetched f = get("/join", {"--data-raw", "i=invite-open&k=s-open&user=bad%20name"});
  EXPECT_EQ(f.status, 400);
  EXPECT_NE(f.body.find("<h1>That did not go through</h1>"), std::string::npos);
  f = get("/join", {"--data-raw", "i=invite-open&k=wrong&user=fay"});
  EXPECT_EQ(f.status, 403);
  EXPECT_NE(f.body.find("<h1>This invite is not valid</h1>"), std::string::npos);
  f = get("/join", {"--data-raw", "i=invite-open&k=s-open&user=fay"});
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_NE(f.body.find("<h1>You&#39;re in</h1>"), std::string::npos);
  EXPECT_NE(f.body.find("git clone http://fay@127.0.0.1:" + std::to_string(node_->port()) + "/acme/site.git"),
            std::string::npos);
  std::smatch m;
  // From here on f must not be reassigned: m points into f.body, and m[1] is read again further
  // down. That is why the later answers get variables of their own.
  ASSERT_TRUE(std::regex_search(f.body, m, std::regex("<pre class=\"cmd\">(1e-[0-9a-f]{64})</pre>")));
  // The password works for git's own answer.
  Fetched refs = get("/acme/site.git/info/refs?service=git-upload-pack", {"-u", "fay:" + std::string(m[1])});
  EXPECT_EQ(refs.status, 200);
  // The same form again finishes that redemption, with the same password;
  // asked for another name, it is refused.
  Fetched again = get("/join", {"--data-raw", "i=invite-open&k=s-open&user=fay"});
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(std::string(m[1])), std::string::npos);
  Fetched other = get("/join", {"--data-raw", "i=invite-open&k=s-open&user=fay2"});
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find("already redeemed"), std::string::npos);
}

TEST_F(PeopleJoinNode, HostileHostsAreNeverPrinted) {
  // Breaks out of single quotes, double quotes and markup in one value, and would create a file
  // named pwned if a shell ever expanded it. ${IFS} stands in for a space there, so the header
  // value needs none.
  const std::string hostile = "h'$(touch${IFS}pwned)'\"><b>x";
  // The invite page: no og:image of that host.
  Fetched f = get("/join?i=invite-ada&k=s-ada", {"-H", "Host: " + hostile});
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body.find("og:image"), std::string::npos);
  EXPECT_EQ(f.body.find("pwned"), std::string::npos);
  // The people page mints nothing without a host it can print.
  f = post_people("action=invite&display_name=Gus&repo=acme%2Fsite&level=read", {"-H", "Host: " + hostile});
  // Refused before anything is stored: the next check finds no invite for Gus on the page.
  EXPECT_EQ(said(f), "/people?said=bad");
  EXPECT_EQ(as_root("/people").body.find("Gus"), std::string::npos);
  // "You're in" reads "<this node>" in the clone and credential lines.
  f = get("/join", {"-H", "Host: " + hostile, "--data-raw", "i=invite-ada&k=s-ada"});
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(f.body.find("pwned"), std::string::npos);
  EXPECT_NE(f.body.find("git clone &lt;this node&gt;/acme/site.git"), std::string::npos);
  // The doubled backslashes match a backslash and an n printed on the page, not a line break.
  EXPECT_NE(f.body.find("protocol=https\\nhost=&lt;this node&gt;\\nusername=ada"), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch_.path() / "pwned"));
}

}  // namespace
}  // namespace orvel
