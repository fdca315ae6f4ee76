// The status page, the actor profiles, the theme switch, the card image and
// the token page as a real orvel-node serves them on loopback: header lists,
// the status page's tags and If-None-Match, a new tag after a push, the page
// filtered by read grants, /api/profile's replies, /theme with hostile return
// paths, and a token replacement after which real git refuses the old token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "common/base64.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::has;
using testing::basic_auth;
using testing::kOperatorKey;
using nlohmann::json;
using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts real nodes on loopback and checks their replies over HTTP and through the git program.
// The tests on the shared fixture use one node for the whole suite, so a push made by one test
// stays visible to those that run after it, and their checks must hold in whatever order they run.
// The other tests start a node of their own, because they need grants, a site repository, accounts
// or a node without the platform. Header lists are compared whole and in order once framing
// headers are dropped, so an added, missing or moved header fails a test.
const std::string kPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// The reply's headers without the server's framing ones.
Headers answer_headers(const HttpReply& r) {
  Headers out;
  for (const auto& [name, value] : r.headers) {
    // These vary with the moment or the connection, so leaving them in would break exact
    // comparison. Names are matched in this spelling only, and the order and any duplicates of the
    // remaining headers are kept.
    if (name == "Date" || name == "Content-Length" || name == "Connection" || name == "Keep-Alive") continue;
    out.emplace_back(name, value);
  }
  return out;
}

// Commits one file in a fresh work tree and pushes it to `url` as main, with
// the Authorization header when a credential is given.
void push_commit(const std::string& work, const std::string& url, const std::string& text,
                 const std::string& basic_credential = {}) {
  // An existing tree is reused, so a second push from it adds a commit on top of the first. A new
  // tree would have unrelated history, and git would reject its push to main as not a
  // fast-forward. A fatal assertion in this helper returns from the helper only; the calling test
  // goes on.
  if (!std::filesystem::exists(work)) {
    ASSERT_EQ(testing::git("", {"init", "-q", work}).status, 0);
  }
  // The text is both the file's content and the commit message. It must differ from the last text
  // used in the same tree, or git finds nothing to commit and exits with an error.
  write_file(work + "/f.txt", text);
  ASSERT_EQ(testing::git(work, {"add", "-A"}).status, 0);
  http::testing::ProgramResult committed = testing::git(work, {"commit", "-q", "-m", text});
  ASSERT_EQ(committed.status, 0) << committed.err;
  std::vector<std::string> args;
  if (!basic_credential.empty()) {
    // The -c option belongs to git itself and must come before the push subcommand, which is why
    // the rest is appended after it.
    args = {"-c", "http.extraHeader=Authorization: Basic " + base64_encode(basic_credential)};
  }
  // HEAD:main names the target branch outright, so the branch name that git init chose locally
  // does not matter.
  args.insert(args.end(), {"push", "-q", url, "HEAD:main"});
  http::testing::ProgramResult pushed = testing::git(work, args);
  ASSERT_EQ(pushed.status, 0) << pushed.err;
}

// A node with the platform API and no credentials: every reader is "anon".
class OpenNode : public ::testing::Test {
 protected:
  // Runs once, before the first test of the fixture. The keys file has to exist before the node is
  // started with its path.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    write_file(dir_->file("keys"), std::string("ops ") + kOperatorKey + "\n");
    node_ = new ServingNode({dir_->file("repos"), "0", "--keys-file", dir_->file("keys"), "--create", "acme/app.git"},
                            dir_->path());
  }
  static void TearDownTestSuite() {
    // The node goes first, since it serves from files inside the directory deleted next.
    delete node_;
    delete dir_;
  }
  // Checked before each test: a fatal failure here skips the test body, so a node that did not
  // start is reported with its error output and not as a string of failed requests.
  void SetUp() override { ASSERT_NE(node_->port(), 0) << node_->err(); }
  HttpReply get(const std::string& target, const Headers& headers = {}) {
    return http_request(node_->port(), "GET", target, headers);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(node_->port()) + path; }

  // Static because the suite-level setup is static and gtest builds a new fixture object for each
  // test.
  static ScratchDir* dir_;
  static ServingNode* node_;
};
ScratchDir* OpenNode::dir_ = nullptr;
ServingNode* OpenNode::node_ = nullptr;

TEST_F(OpenNode, StatusCarriesAWeakTagAndAnswersTheExactTagWith304) {
  const HttpReply page = get("/status");
  ASSERT_EQ(page.status, 200);
  const std::string tag = page.header("ETag").value_or("");
  // The tag is the view's sequence number, a dash and 16 lowercase hex digits, as in W/"12-"
  // followed by the digits and a closing quote. The later tests cut it up by this layout.
  ASSERT_TRUE(std::regex_match(tag, std::regex(R"(W/"[0-9]+-[0-9a-f]{16}")"))) << tag;
  EXPECT_EQ(answer_headers(page), (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                          {"ETag", tag},
                                          {"Cache-Control", "private, no-cache"},
                                          {"Content-Security-Policy", kPolicy},
                                          {"Referrer-Policy", "same-origin"},
                                          {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_TRUE(has(page.body, "<title>orvel</title>"));
  // Accepts both states of the shared node: the repository link if a push has already happened, or
  // a count of zero refs if not.
  EXPECT_TRUE(has(page.body, "<a href=\"/r/acme/app\">") || has(page.body, "<h2>Refs <span class=\"count\">0"));

  // Header names are case-insensitive in HTTP, so each spelling must reach the same comparison.
  for (const std::string name : {"If-None-Match", "IF-NONE-MATCH", "if-none-match"}) {
    const HttpReply same = get("/status", {{name, tag}});
    EXPECT_EQ(same.status, 304) << name;
    EXPECT_EQ(same.body, "");
    // The 304 repeats the tag and the policies but drops Content-Type, and here the content policy
    // comes before Cache-Control, unlike in the 200 reply.
    EXPECT_EQ(answer_headers(same), (Headers{{"ETag", tag},
                                            {"Content-Security-Policy", kPolicy},
                                            {"Cache-Control", "private, no-cache"},
                                            {"Referrer-Policy", "same-origin"},
                                            {"X-Content-Type-Options", "nosniff"}}));
  }
  std::string upper = tag;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The header value must equal the whole tag to earn a 304. Changed letter case, a list with the
  // tag first or last, a star, and the tag without its W/ prefix each get the full page.
  for (const std::string& other : std::vector<std::string>{upper, tag + ", W/\"1-0\"", "W/\"1-0\", " + tag, std::string("*"), tag.substr(2)}) {
    EXPECT_EQ(get("/status", {{"If-None-Match", other}}).status, 200) << other;
  }
  // Only the first If-None-Match counts.
  EXPECT_EQ(get("/status", {{"If-None-Match", "W/\"x\""}, {"If-None-Match", tag}}).status, 200);

  // The theme changes the tag's middle part, not its view part.
  const std::string dark = get("/status", {{"Cookie", "theme=dark"}}).header("ETag").value_or("");
  EXPECT_NE(dark, tag);
  // Cuts both tags just before the first dash, so for sequence 12 each side is W/"12. The sequence
  // part has to agree because nothing was pushed between the two requests.
  EXPECT_EQ(dark.substr(0, dark.find('-')), tag.substr(0, tag.find('-')));
}

TEST_F(OpenNode, APushGivesANewTagAndAFreshPage) {
  const HttpReply before = get("/status");
  ASSERT_EQ(before.status, 200);
  push_commit(dir_->file("work"), url("/acme/app.git"), "one");
  const HttpReply after = get("/status");
  ASSERT_EQ(after.status, 200);
  // The header lookups return optionals, so this compares presence as well as value.
  EXPECT_NE(after.header("ETag"), before.header("ETag"));
  EXPECT_EQ(get("/status", {{"If-None-Match", before.header("ETag").value_or("")}}).status, 200);
  const std::string tag = after.header("ETag").value_or("");
  // The first digit sits at index 3, after W, the slash and the quote. For W/"12-... the dash is
  // at index 5, so the length is 5 - 3 = 2 and the result is 12.
  const std::string seq = tag.substr(3, tag.find('-') - 3);
  EXPECT_TRUE(has(after.body, "<span class=\"pill\">seq " + seq + "</span>")) << tag;
  EXPECT_TRUE(has(after.body, "Served pre-rendered at view seq " + seq + "."));
  // The group row must be followed directly by the main row, which ties the ref to its repository
  // and not merely to the page.
  EXPECT_TRUE(has(after.body, "<tr class=\"group\"><th colspan=\"2\"><a href=\"/r/acme/app\">acme/app</a></th></tr>"
                              "<tr><td>refs/heads/main</td>"));
  EXPECT_TRUE(has(after.body, "<td>at seq</td>"));  // the node attested the push

  // The profile of the pushing channel counts from the same view.
  const HttpReply profile = get("/api/profile?channel=ops");
  EXPECT_EQ(profile.status, 200);
}

TEST_F(OpenNode, ADocumentationLinkAddsAThirdTagPart) {
  const std::string two = get("/status").header("ETag").value_or("");
  std::filesystem::create_directories(dir_->file("repos/.orvel"));
  // Written while the node is running: the very next request must show the link, without a
  // restart.
  write_file(dir_->file("repos/.orvel/docs-url"), "https://docs.example/orvel\n");
  const HttpReply page = get("/status");
  // Removed before any check, so the shared node gives two-part tags again for the other tests
  // whatever happens below.
  std::filesystem::remove(dir_->file("repos/.orvel/docs-url"));
  const std::string three = page.header("ETag").value_or("");
  EXPECT_TRUE(std::regex_match(three, std::regex(R"(W/"[0-9]+-[0-9a-f]{16}-[0-9a-f]{16}")"))) << three;
  // Dropping the last character of the short tag removes its closing quote. With a one-digit
  // sequence the tag has 22 characters, and the first 21 must be the same in both, so the link
  // only appends a part.
  EXPECT_EQ(three.substr(0, two.size() - 1), two.substr(0, two.size() - 1));
  EXPECT_TRUE(has(page.body, "https://docs.example/orvel"));
}

TEST_F(OpenNode, ProfileApiRepliesWithAStatusAndOneLine) {
  // An empty expected body means that only the status and the one-line form are checked here. A
  // raw slash in a channel is accepted while an encoded one is refused, and a bad escape or 129
  // characters gives the same error as a missing channel.
  const struct {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, R"({"error":"channel is required"})"},
      {"?channel=", 400, R"({"error":"channel is required"})"},
      {"?chan=ops", 400, R"({"error":"channel is required"})"},
      {"?channel=ops%2Fci", 400, R"({"error":"channel is required"})"},
      {"?channel=%ZZ", 400, R"({"error":"channel is required"})"},
      {"?channel=" + std::string(129, 'a'), 400, R"({"error":"channel is required"})"},
      {"?channel=ops/", 200, ""},
      {"?x=1&channel=ops/ci&channel=zz", 200, ""},
  };
  for (const auto& c : cases) {
    const HttpReply r = get("/api/profile" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(answer_headers(r), (Headers{{"Content-Type", "application/json"}, {"X-Content-Type-Options", "nosniff"}}));
    // Fatal, because calling back() on an empty string is undefined.
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n') << c.query;
    // The first newline being the last character proves that the reply is exactly one line.
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body + "\n");
    }
  }
  // The trailing slash is dropped: ops/ is answered as ops.
  const json ops = json::parse(get("/api/profile?channel=ops/").body);
  EXPECT_EQ(ops["channel"], "ops");
  EXPECT_EQ(ops["vouches"]["operator"], "ops");
  // Unknown parameters are skipped and the first channel wins, so zz is ignored. The operator is
  // the part before the slash, ops for ops/ci.
  const json ci = json::parse(get("/api/profile?x=1&channel=ops/ci&channel=zz").body);
  EXPECT_EQ(ci["channel"], "ops/ci");
  EXPECT_EQ(ci["vouches"]["operator"], "ops");
}

TEST_F(OpenNode, ProfilePagesAndTheirNotice) {
  // A well-formed name the node knows nothing about is still a 200 page with a notice, and the
  // escape is decoded in the heading. Only names that cannot be an actor get the 404 below.
  const HttpReply page = get("/p/some%20one");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<h1>some one</h1><div class=\"sub\"><span class=\"pill\">no record</span>"));
  // There is no ETag here, unlike on the status page, and Vary names Cookie because the theme
  // cookie changes the page.
  EXPECT_EQ(answer_headers(page), (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                          {"Cache-Control", "private, no-cache"},
                                          {"Content-Security-Policy", kPolicy},
                                          {"Referrer-Policy", "same-origin"},
                                          {"Vary", "Cookie"},
                                          {"X-Content-Type-Options", "nosniff"}}));
  for (const std::string& target : std::vector<std::string>{"/p/", "/p/%ZZ", "/p/" + std::string(129, 'x'), "/p/a%2Fb"}) {
    const HttpReply missing = get(target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_TRUE(has(missing.body, "<span class=\"pill\">no_such_actor</span>")) << target;
  }
}

TEST_F(OpenNode, ThemeSwitchReturnsOnlyToALocalPath) {
  // The two parameters are judged separately. After decoding, only the exact words dark and light
  // set the cookie, for 365 * 86400 = 31536000 seconds; anything else clears it with Max-Age=0, so
  // DARK and a leading space clear it while %64ark sets dark. A target that holds a line break,
  // starts with two slashes or a slash and a backslash, or names a scheme becomes "/", and the
  // cookie is still set. Browsers read both of those double starts as the beginning of a host
  // name.
  const struct {
    std::string query;
    std::string location;
    std::string cookie;
  } cases[] = {
      {"?set=dark&to=/r/", "/r/", "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      {"?set=light&to=%2Fstatus", "/status", "theme=light; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      {"?set=DARK&to=/r/", "/r/", "theme=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly"},
      {"?to=/r/", "/r/", "theme=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly"},
      {"?set=%20dark&to=/r/", "/r/", "theme=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly"},
      {"?set=%64ark&to=/r/", "/r/", "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      {"?set=dark&to=/x%0d%0aSet-Cookie:%20a=b", "/", "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      {"?set=dark&to=/x%0aLocation:%20//evil", "/", "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      {"?set=dark&to=//evil.example", "/", "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      {"?set=dark&to=/%5Cevil.example", "/", "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      {"?set=dark&to=https://evil.example", "/", "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      // A header value is ASCII: bytes beyond it go back percent-encoded.
      {"?set=dark&to=/%E2%80%A8x", "/%E2%80%A8x", "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      {"?set=light&to=/r/caf%C3%A9?q=%C3%A9", "/r/caf%C3%A9?q=%C3%A9",
       "theme=light; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      const HttpReply r = http_request(node_->port(), method, "/theme" + c.query);
      EXPECT_EQ(r.status, 303) << c.query;
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(answer_headers(r), (Headers{{"Location", c.location},
                                           {"Set-Cookie", c.cookie},
                                           {"Cache-Control", "no-store"},
                                           {"Referrer-Policy", "same-origin"},
                                           {"X-Content-Type-Options", "nosniff"}}))
          << method << " " << c.query;
    }
  }
}

TEST_F(OpenNode, PagesAreReadWithGetOrHeadAndRefuseOtherMethods) {
  // Gives the repository a main branch, so the commits page has something to show whether or not
  // another test pushed first. It also gives the check for refs/heads/main in refused replies
  // something to catch.
  push_commit(dir_->file("work"), url("/acme/app.git"), "methods");
  const std::vector<std::string> pages = {"/", "/r/", "/r/acme/app", "/r/acme/app/commits/main", "/reviews",
                                          "/status", "/p/ops"};
  for (const std::string& target : pages) {
    EXPECT_EQ(get(target).status, 200) << target;
    EXPECT_EQ(http_request(node_->port(), "HEAD", target).status, 200) << target;
    // BREW is no registered method: an unknown word must be refused with the same 405 page as a
    // known one.
    for (const std::string method : {"OPTIONS", "TRACE", "DELETE", "POST", "PUT", "PATCH", "BREW"}) {
      const HttpReply r = http_request(node_->port(), method, target);
      EXPECT_EQ(r.status, 405) << method << " " << target;
      EXPECT_EQ(r.header("Allow"), "GET, HEAD") << method << " " << target;
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << method << " " << target;
      EXPECT_TRUE(has(r.body, "<span class=\"pill\">method_not_allowed</span>")) << method << " " << target;
      EXPECT_FALSE(has(r.body, "refs/heads/main")) << method << " " << target;  // not the page itself
    }
  }
  // The API, the git transport and the theme switch keep their own method rules.
  const struct {
    std::string method, target;
    int status;
  } others[] = {
      {"OPTIONS", "/api/view", 0},
      {"DELETE", "/api/view", 0},
      {"PUT", "/acme/app.git/git-receive-pack", 0},
      {"POST", "/theme?set=dark&to=/r/", 303},
      {"DELETE", "/theme?to=/r/", 303},
  };
  for (const auto& c : others) {
    const HttpReply r = http_request(node_->port(), c.method, c.target);
    EXPECT_NE(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Allow"), std::nullopt) << c.method << " " << c.target;
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    }
  }
}

TEST_F(OpenNode, TheCardIsOneCacheableImage) {
  const HttpReply first = get("/static/card.png");
  ASSERT_EQ(first.status, 200);
  // Pins the exact image, so replacing the picture means updating this number. As the reply is
  // marked immutable for a year, browsers that hold the old copy will not ask again at the same
  // path.
  EXPECT_EQ(first.body.size(), 8228u);
  // Starts at index 1 because a PNG file opens with a non-text byte before these three letters.
  EXPECT_EQ(first.body.substr(1, 3), "PNG");
  EXPECT_EQ(answer_headers(first), (Headers{{"Content-Type", "image/png"},
                                           {"Cache-Control", "public, max-age=31536000, immutable"},
                                           {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(get("/static/card.png").body, first.body);
}

TEST(GitOnlyNode, StatusAndProfilesSayThereIsNoView) {
  ScratchDir dir;
  // No keys file is passed, so this node runs git alone, with no sequencer.
  ServingNode node({dir.file("repos"), "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const HttpReply status = http_request(node.port(), "GET", "/status");
  EXPECT_EQ(status.status, 503);
  // The view is absent by configuration and not for a moment, so the 503 gives no time to retry.
  EXPECT_FALSE(status.header("Retry-After"));
  EXPECT_TRUE(has(status.body, "<title>orvel: This node has no view to show</title>"));
  EXPECT_TRUE(has(status.body, "<span class=\"pill\">platform_disabled</span><span class=\"pill\"><a href=\"/r/\">"
                               "repositories</a></span>"));
  EXPECT_TRUE(has(status.body, "a git-only node"));
  EXPECT_EQ(http_request(node.port(), "GET", "/api/profile?channel=ops").body,
            "{\"error\":\"this node runs no sequencer, so it holds no view to derive a profile from\"}\n");
  EXPECT_EQ(http_request(node.port(), "GET", "/api/profile?channel=ops").status, 503);
  // The channel is checked before the view: an empty one is a 400 even on a node that would answer
  // a good one with 503.
  EXPECT_EQ(http_request(node.port(), "GET", "/api/profile?channel=").status, 400);
  // The page reports a missing view as 404, where the API uses 503.
  EXPECT_EQ(http_request(node.port(), "GET", "/p/ops").status, 404);
}

// root holds @node write; bob reads acme/app only; both repositories have a ref.
TEST(GrantedStatus, AReaderSeesOnlyTheRepositoriesTheyMayRead) {
  ScratchDir dir;
  write_file(dir.file("keys"), std::string("ops ") + kOperatorKey + "\n");
  write_file(dir.file("auth"), "root:op-token\nbob:bob-token\n");
  write_file(dir.file("acl"), "root @node write\nroot * write\nbob acme/app read\n");
  ServingNode node({dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--auth-file", dir.file("auth"),
                    "--acl-file", dir.file("acl"), "--create", "acme/app.git", "--create", "acme/other.git"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(node.port());
  // Both pushes are made as root, since bob's only grant is read on one repository.
  push_commit(dir.file("w1"), base + "/acme/app.git", "app", "root:op-token");
  push_commit(dir.file("w2"), base + "/acme/other.git", "other", "root:op-token");

  const HttpReply root = http_request(node.port(), "GET", "/status", basic_auth("root", "op-token"));
  ASSERT_EQ(root.status, 200);
  EXPECT_TRUE(has(root.body, "<a href=\"/r/acme/app\">"));
  EXPECT_TRUE(has(root.body, "<a href=\"/r/acme/other\">"));
  EXPECT_TRUE(has(root.body, "<td>at seq</td>"));
  EXPECT_TRUE(has(root.body, "<a href=\"/people\">"));

  const HttpReply bob = http_request(node.port(), "GET", "/status", basic_auth("bob", "bob-token"));
  ASSERT_EQ(bob.status, 200);
  EXPECT_TRUE(has(bob.body, "<a href=\"/r/acme/app\">"));
  EXPECT_FALSE(has(bob.body, "acme/other"));
  // The node does hold attestations, as root's page shows. For bob the section stays but says
  // there are none, the health table is empty and the link to /people is gone.
  EXPECT_TRUE(has(bob.body, "No attestation yet."));
  EXPECT_TRUE(has(bob.body, "<h2>Health</h2><table class=\"kv\"><tbody></tbody></table>"));
  EXPECT_FALSE(has(bob.body, "<a href=\"/people\">"));
  // The tag must depend on what the reader may see, or one reader's tag could earn another a 304
  // for a different page.
  EXPECT_NE(bob.header("ETag"), root.header("ETag"));
  // The same reader again: the cached page, byte for byte.
  EXPECT_EQ(http_request(node.port(), "GET", "/status", basic_auth("bob", "bob-token")).body, bob.body);

  // The profile counts only what the reader may see: bob sees no binding section at all.
  const json for_root = json::parse(http_request(node.port(), "GET", "/api/profile?channel=ops", basic_auth("root", "op-token")).body);
  const json for_bob = json::parse(http_request(node.port(), "GET", "/api/profile?channel=ops", basic_auth("bob", "bob-token")).body);
  // An empty array and not a missing field, so clients can read keys the same way for each reader.
  EXPECT_EQ(for_bob["keys"], json::array());
  EXPECT_EQ(for_root["channel"], "ops");
}

// A node that presents one site repository: /status shows and links only
// that repository, though another one on the node has refs too.
TEST(SiteStatus, ShowsOnlyTheSiteRepository) {
  ScratchDir dir;
  write_file(dir.file("keys"), std::string("ops ") + kOperatorKey + "\n");
  ServingNode node({dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--site-repo", "acme/web", "--create",
                    "acme/web.git", "--create", "acme/other.git"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(node.port());
  push_commit(dir.file("w1"), base + "/acme/web.git", "web");
  push_commit(dir.file("w2"), base + "/acme/other.git", "other");

  const HttpReply status = http_request(node.port(), "GET", "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(has(status.body, "<a href=\"/r/acme/web\">acme/web</a>")) << status.body;
  EXPECT_FALSE(has(status.body, "acme/other")) << status.body;
  // Two repositories were pushed to, yet the count is 1: the filter applies to the totals as well
  // as to the rows.
  EXPECT_TRUE(has(status.body, "<h2>Refs <span class=\"count\">1</span></h2>"));
  // What it hides is what the browser answers as missing.
  EXPECT_EQ(http_request(node.port(), "GET", "/r/acme/other").status, 404);
  EXPECT_EQ(http_request(node.port(), "GET", "/r/acme/web").status, 200);
  // The API still reports the whole node.
  EXPECT_TRUE(has(http_request(node.port(), "GET", "/api/view").body, "acme/other.git:refs/heads/main"));
}

// An issued account replaces its token on /account/token; git then refuses
// the old token and takes the new one.
TEST(TokenServed, AReplacedTokenIsRefusedByGit) {
  ScratchDir dir;
  write_file(dir.file("auth"), "root:op-token\n");
  // Root gets only the node-wide grant here. What ada may read comes from the grants in the invite
  // below.
  write_file(dir.file("acl"), "root @node write\n");
  ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
                    "--accounts-file", dir.file("accounts.json"), "--create", "acme/app.git"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const uint16_t port = node.port();
  const HttpReply invited = http_request(port, "POST", "/api/accounts/invite", basic_auth("root", "op-token"),
                                         json{{"user", "ada"}, {"grants", {"* read"}}}.dump());
  ASSERT_EQ(invited.status, 200) << invited.body;
  const std::string credential = json::parse(invited.body)["invite"];
  const size_t colon = credential.find(':');
  const HttpReply redeemed =
      http_request(port, "POST", "/api/accounts/redeem", basic_auth(credential.substr(0, colon), credential.substr(colon + 1)),
                   "{}");
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  const std::string first = json::parse(redeemed.body)["token"];

  // Success is git's exit status alone. The repository is empty, but ls-remote still exits with 0
  // when it is let in and finds no refs.
  auto git_reads = [&](const std::string& token) {
    return testing::git("", {"ls-remote", "http://ada:" + token + "@127.0.0.1:" + std::to_string(port) + "/acme/app.git"})
               .status == 0;
  };
  // Shows that the first token works before it is replaced, so the later refusal can only come
  // from the replacement.
  ASSERT_TRUE(git_reads(first));

  // The request is signed with the very token it replaces. The reply carries the new one in its
  // body, which is why its caching header says no-store.
  const HttpReply made = http_request(port, "POST", "/account/token", basic_auth("ada", first));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(answer_headers(made), (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                          {"Cache-Control", "private, no-store"},
                                          {"Content-Security-Policy", kPolicy},
                                          {"Referrer-Policy", "same-origin"},
                                          {"X-Content-Type-Options", "nosniff"}}));
  const size_t at = made.body.find("<pre class=\"cmd\">1e-");
  ASSERT_NE(at, std::string::npos);
  // The opening pre tag is 17 characters long, so at + 17 is the 1 of the prefix. The token is 67
  // characters: the 3 of 1e- and 64 more.
  const std::string second = made.body.substr(at + 17, 67);
  // The doubled backslashes match a literal backslash and n in the page, as the command shown
  // there spells its line breaks, not real newlines.
  EXPECT_TRUE(has(made.body, "host=127.0.0.1:" + std::to_string(port) + "\\nusername=ada\\npassword=" + second));
  EXPECT_FALSE(git_reads(first));
  EXPECT_TRUE(git_reads(second));
  // A plain GET is refused even with a valid token, so following a link cannot replace one.
  EXPECT_EQ(http_request(port, "GET", "/account/token", basic_auth("ada", second)).status, 405);
  // Root comes from the auth file and has no issued account, so there is no token here to replace
  // and the answer is 404.
  EXPECT_EQ(http_request(port, "POST", "/account/token", basic_auth("root", "op-token")).status, 404);
}

}  // namespace
}  // namespace orvel
