// The real orvel-node serving on loopback (port 0): its start-up lines, the
// health endpoints, sign-in, the refusals with their counters, and operator
// files taken up while it runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::basic_auth;
using namespace std::chrono_literals;
using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of a metric line "name value".
uint64_t metric(const std::string& text, const std::string& name) {
  // The leading newline ties the name to the start of a line and the trailing space ends it. So
  // "orvel_requests_total" matches neither a longer name that begins with it nor its "# TYPE"
  // line, where a space stands before the name.
  size_t at = text.find("\n" + name + " ");
  // A missing metric gives the largest uint64 instead of an exception, so a comparison with a
  // small expected count fails as an ordinary expectation.
  if (at == std::string::npos) return UINT64_MAX;
  // The 2 added to the name's length steps over the newline and the space. std::stoull stops at
  // the first character that is no digit, so the rest of the text may follow the number.
  return std::stoull(text.substr(at + name.size() + 2));
}

// The text between the start of stderr and the serving line, port replaced.
std::string startup_lines(ServingNode& node) {
  // Works on a copy of stderr and searches again after each replacement, because a replacement of
  // another length shifts the offsets behind it. A part that is not found is left alone, and the
  // caller's comparison then shows it.
  std::string err = node.err();
  std::string port = std::to_string(node.port());
  size_t at = err.find(":" + port + "\n");
  if (at != std::string::npos) err.replace(at + 1, port.size(), "PORT");
  size_t stamp = err.find("orvel-node build ");
  // "orvel-node " is 11 characters, so the replacement starts at "build" and runs up to the line's
  // end, which turns the whole line into "orvel-node STAMP".
  if (stamp != std::string::npos) err.replace(stamp + 11, err.find('\n', stamp) - stamp - 11, "STAMP");
  // The policy's wording depends on the allocator the build links (a
  // sanitizer's refuses the settings); its place in the order does not.
  size_t allocator = err.find("\nallocator: ");
  // The match begins with a newline and is 12 characters long with it. The search for the line's
  // end therefore starts one character later, or it would find that same newline again.
  if (allocator != std::string::npos) err.replace(allocator + 12, err.find('\n', allocator + 1) - allocator - 12, "POLICY");
  return err;
}

// Compares the complete start-up text in one piece, so a missing, added, reworded or moved line
// fails. A new start-up line for one of these options has to be entered here at its place.
TEST(Serve, StartUpLinesComeInTheirOrder) {
  // Declared before the node, so it is destroyed after it: the node's files outlast the node. The
  // other tests keep the same order.
  ScratchDir dir;
  write_file(dir.file("auth"), "alice:s3cret\n");
  // until=1 is one second after the Unix epoch, long past. The line is still counted as a grant,
  // which gives "2 grants, 1 expired" below.
  write_file(dir.file("acl"), "alice * write\nbob @node auditor until=1\n");
  // An empty keys file still turns the platform API on; it is reported with 0 actor keys.
  write_file(dir.file("keys"), "");
  const std::string handoff = dir.file("handoff");
  // --read-only-browser and --quota-workspaces act only on a node with the op log.
  ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
                    "--keys-file", dir.file("keys"), "--read-only-browser", "--site-repo", "acme/site", "--behind-tls-proxy", "--passkeys",
                    "--accounts-file", dir.file("accounts.json"),
                    "--ssh-handoff", handoff, "--request-log", dir.file("requests.jsonl"), "--rate-limit-git", "10",
                    "--quota-workspaces", "3", "--api-body-limit", "4096", "--page-git-limit", "3"},
                   dir.path());
  // The checks below need a bound port, so the test stops here without one and prints the node's
  // stderr as the reason.
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string root = dir.file("repos");
  // The figures 4096, 10 and 3 come from the options above. No option here sets the others, so
  // they are the node's defaults: 268435456 bytes is 256 MiB, 16777216 is 16 MiB, 1073741824 is 1
  // GiB and 33554432 is 32 MiB. Changing such a default means changing this text.
  EXPECT_EQ(startup_lines(node),
            "auth enabled (1 users)\n"
            "limits: 4096 API body bytes, 256 operations per batch\n"
            "bodies in memory: at most 268435456 bytes, 16777216 of them without a credential; each arrives within "
            "60 s\n"
            "git: at most 64 at once, 16 of them for one client address or account; a client moving less than 4096 "
            "bytes/s over 10 s of waiting on it loses its git\n"
            "readiness: at least 1073741824 free storage bytes\n"
            "browser: no authorship; ops require the signed CLI. Sign-in, passkeys and access requests are "
            "unaffected\n"
            "site: this node presents acme/site and no repository index\n"
            "platform API enabled (0 actor keys)\n"
            "acl enabled (2 grants, 1 expired)\n"
            "proxy: absolute URLs and cookies written as https\n"
            "passkeys: enrolment and browser signing enabled (D39)\n"
            "accounts enabled (0 issued)\n"
            "accounts: invite-only self-service at /api/accounts (an @node write grant issues; the store can never "
            "grant @node)\n"
            "ssh handoff written to " + handoff + " (git-over-ssh pushes reach the sequencer)\n"
            "request log enabled (" + dir.file("requests.jsonl") +
            "; rotates to <path>.1 past 33554432 bytes, and never records a header, a body or a query string)\n"
            "rate limit: 10 git requests per minute per user\n"
            "rate limit: the loopback hook callback and any holder of an @node grant are exempt\n"
            "quota: at most 3 workspaces held per user\n"
            "quota: exempt exactly where the rate limit is — the loopback hook callback and any holder of an @node "
            "grant\n"
            "pages: at most 3 pages and searches read git at once; one that waits 5 s for its turn is answered 503\n"
            "orvel-node STAMP\n"
            "allocator: POLICY\n"
            "orvel-node serving " + root + " on http://127.0.0.1:PORT\n");
  // The handoff file names the bound port and the ACL, and is the owner's alone.
  std::string handoff_text = testing::read_file(handoff);
  // The newline after the port matters: without it, a longer number that begins with the same
  // digits would match too.
  EXPECT_NE(handoff_text.find("api http://127.0.0.1:" + std::to_string(node.port()) + "\n"), std::string::npos);
  EXPECT_NE(handoff_text.find("acl " + dir.file("acl") + "\n"), std::string::npos);
  // The mask drops the file type and keeps the nine permission bits; 0600 is read and write for
  // the owner and nothing for group or others.
  EXPECT_EQ(testing::file_mode(handoff) & 0777, 0600u);
}

// The order of requests counts here: /healthz and /readyz come before /metrics, and the expected
// counters are exactly those two requests.
TEST(Serve, HealthReadinessAndMetricsOfAGitOnlyNode) {
  ScratchDir dir;
  // A minimum of 1 byte makes the disk check pass on practically any machine, so the 503 below
  // comes from the op log checks and not from a full disk.
  ServingNode node({dir.file("repos"), "0", "--ready-min-free-bytes", "1"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();

  HttpReply health = http_request(node.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(health.body, R"({"format_version":1,"healthy":true})");

  HttpReply ready = http_request(node.port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  nlohmann::json doc = nlohmann::json::parse(ready.body);
  EXPECT_EQ(doc["format_version"], 1);
  EXPECT_EQ(doc["ready"], false);
  const nlohmann::json& checks = doc["checks"];
  EXPECT_EQ(checks["sequencer_live"], false);
  EXPECT_EQ(checks["log_verified"], false);  // no op log on a git-only node
  EXPECT_EQ(checks["ref_agreement"], false);
  // Without a log the count is 2^64 - 1, not 0, so it cannot be read as "no disagreements". The
  // literal needs its unsigned suffix because the value does not fit a signed 64-bit integer.
  EXPECT_EQ(checks["ref_disagreements"], 18446744073709551615ull);
  EXPECT_EQ(checks["storage_writable"], true);
  EXPECT_EQ(checks["disk_space_ok"], true);
  // The free space differs from machine to machine, so its type is checked and not its value.
  EXPECT_TRUE(checks["free_disk_bytes"].is_number_unsigned());
  EXPECT_EQ(checks["minimum_free_disk_bytes"], 1);
  // Keys sorted, compact.
  EXPECT_EQ(ready.body.substr(0, 27), R"({"checks":{"disk_space_ok":)");

  HttpReply metrics = http_request(node.port(), "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The first metric must come after a "# TYPE" line, 25 characters with its newline; "orvel_ready
  // 0" and its newline add 14, which makes 39.
  EXPECT_EQ(metrics.body.substr(0, 39), "# TYPE orvel_ready gauge\norvel_ready 0\n");
  EXPECT_EQ(metric(metrics.body, "orvel_ref_disagreements"), 18446744073709551615ull);
  EXPECT_EQ(metric(metrics.body, "orvel_requests_total"), 2u);  // healthz and readyz, counted after they were answered
  EXPECT_EQ(metric(metrics.body, "orvel_requests_failed_total"), 1u);  // the 503

  // No leftover probe file.
  for (const auto& e : std::filesystem::directory_iterator(dir.file("repos"))) {
    // Looks for the name anywhere in the file name, so a probe file with a suffix of its own would
    // be caught as well.
    EXPECT_EQ(e.path().filename().string().find(".orvel-ready-probe"), std::string::npos);
  }

  // promtool parses the exposition; its only findings are the ones the format
  // asks for (no HELP lines, the request duration counted in microseconds).
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  write_file(dir.file("metrics.txt"), metrics.body);
  // With sh -c, the arguments after the script become $0 and $1. The two paths reach the shell
  // that way and need no quoting inside the script. Both output streams go to one file, which is
  // read back below.
  std::vector<std::string> check = {"/bin/sh", "-c", "promtool check metrics < \"$0\" > \"$1\" 2>&1",
                                    dir.file("metrics.txt"), dir.file("promtool.txt")};
  pid_t pid = -1;
  std::vector<char*> argv;
  // argv points into the strings of `check`, so that vector must stay unchanged until the process
  // is spawned. The null pointer that follows ends the list, as posix_spawn requires.
  for (std::string& a : check) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns the error number itself, so 0 means the shell was started.
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status can be read from `status` only if the process ended by exiting and not by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  const std::string findings = testing::read_file(dir.file("promtool.txt"));
  // Other non-zero statuses pass here, since promtool also reports mere findings that way; the
  // loop below judges those line by line.
  EXPECT_NE(WEXITSTATUS(status), 1) << findings;  // 1 is a parse error
  std::istringstream lines(findings);
  for (std::string line; std::getline(lines, line);) {
    const bool allowed = line.ends_with(" no help text") ||
                         line == "orvel_request_duration_microseconds_total use base unit \"seconds\" instead of "
                                 "\"microseconds\"";
    EXPECT_TRUE(allowed) << line;
  }
  // Shows that promtool really ran and read the metrics. With an empty output file the loop above
  // would have nothing to check and would pass.
  EXPECT_NE(findings.find("orvel_ready no help text"), std::string::npos) << findings;

  // Not health: a query string, a POST, a trailing slash.
  EXPECT_EQ(http_request(node.port(), "GET", "/healthz?x=1").status, 404);
  EXPECT_EQ(http_request(node.port(), "GET", "/metrics/").status, 404);
  EXPECT_NE(http_request(node.port(), "POST", "/metrics").status, 200);
}

// The health endpoints are read with GET or HEAD; any other method is told so
// (405 with Allow), never answered as a push to a repository of that name.
TEST(Serve, HealthEndpointsAnswerOtherMethodsWith405AndAllow) {
  // Runs the same requests against a node without and one with the platform API, because a
  // git-only node could otherwise take such a path for a repository name.
  ScratchDir dir;
  write_file(dir.file("keys"), "");
  for (bool platform : {false, true}) {
    SCOPED_TRACE(platform ? "platform node" : "git-only node");
    // Each round has a repository root of its own, so the second node does not start on what the
    // first one left.
    std::vector<std::string> args = {dir.file(platform ? "platform" : "git-only"), "0"};
    if (platform) args.insert(args.end(), {"--keys-file", dir.file("keys")});
    ServingNode node(args, dir.path());
    ASSERT_NE(node.port(), 0) << node.err();
    for (const std::string path : {"/healthz", "/readyz", "/metrics"}) {
      for (const std::string method : {"OPTIONS", "PUT", "DELETE", "POST", "PATCH"}) {
        SCOPED_TRACE(method + " " + path);
        HttpReply r = http_request(node.port(), method, path);
        EXPECT_EQ(r.status, 405) << r.body;
        EXPECT_EQ(r.header("Allow"), "GET, HEAD");
        EXPECT_EQ(r.body, "{\"error\":\"" + path + " is read with GET or HEAD\"}\n");
      }
      // The method is judged before the query string: DELETE with a query is still 405, while GET
      // /healthz with a query is 404 in the test above.
      HttpReply with_query = http_request(node.port(), "DELETE", path + "?now=1");
      EXPECT_EQ(with_query.status, 405) << path;
      // HEAD is answered as GET is, without the body.
      HttpReply get = http_request(node.port(), "GET", path);
      // HEAD is compared with GET and not with a fixed status, since the endpoints differ: /readyz
      // on a git-only node answers 503, /healthz 200.
      HttpReply head = http_request(node.port(), "HEAD", path);
      EXPECT_EQ(head.status, get.status) << path;
      EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << path;
      EXPECT_EQ(head.body, "") << path;
    }
  }
}

// The platform API is off on this node, so /api/view answers 503 to whoever is signed in.
// Throughout this test 503 therefore means "let in" and 401 "turned away".
TEST(Serve, SignInWithBasicCredentialsAndWithASessionCookie) {
  ScratchDir dir;
  write_file(dir.file("auth"), "alice:s3cret\n");
  ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth")}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const uint16_t port = node.port();

  // No credential: 401 with the realm for a client, the sign-in page for a browser.
  HttpReply anon = http_request(port, "GET", "/api/view");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.header("WWW-Authenticate"), "Basic realm=\"orvel\"");
  EXPECT_EQ(anon.body, "unauthorized\n");
  HttpReply browser = http_request(port, "GET", "/status?x=1", {{"Accept", "text/html"}});
  EXPECT_EQ(browser.status, 401);
  // The page remembers where the browser was going, but without its query: /status?x=1 becomes
  // /status.
  EXPECT_NE(browser.body.find("name=\"next\" value=\"/status\""), std::string::npos);
  EXPECT_EQ(http_request(port, "GET", "/o/r.git/info/refs", {{"Accept", "text/html"}}).status, 401);

  // Basic: the right token passes the front door (the platform API then answers).
  EXPECT_EQ(http_request(port, "GET", "/api/view", basic_auth("alice", "s3cret")).status, 503);
  // A shortened secret, a lengthened one, a name in another case, an empty secret, and a known
  // secret under an unknown name: each must fail, so name and secret have to match exactly and
  // together.
  for (const auto& [user, secret] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "s3cre"}, {"alice", "s3cret!"}, {"Alice", "s3cret"}, {"alice", ""}, {"bob", "s3cret"}}) {
    EXPECT_EQ(http_request(port, "GET", "/api/view", basic_auth(user, secret)).status, 401) << user << ":" << secret;
  }

  // The sign-in form: a wrong secret shows the page again; the right one sets the cookie.
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  HttpReply failed = http_request(port, "POST", "/signin", form, "next=%2Fstatus&user=alice&secret=nope");
  EXPECT_EQ(failed.status, 401);
  EXPECT_NE(failed.body.find("did not match"), std::string::npos);
  // The credentials are right here, so the foreign Origin alone causes the 403. No cookie may be
  // set, or another site could sign a browser in.
  HttpReply cross = http_request(port, "POST", "/signin",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", "http://evil"}},
                                 "user=alice&secret=s3cret");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.header("Set-Cookie"), std::nullopt);

  // In a form body "+" is a space and %2F a slash. The name arrives as " alice " and is accepted,
  // so spaces around it are trimmed.
  HttpReply signed_in = http_request(port, "POST", "/signin", form, "next=%2Fstatus&user=+alice+&secret=s3cret");
  ASSERT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header("Location"), "/status");
  std::string cookie = signed_in.header("Set-Cookie").value_or("");
  // rfind with position 0 tests for a prefix. The assertion stops the test because the session
  // taken from this cookie is used below.
  ASSERT_EQ(cookie.rfind("orvel_session=1e-", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; Path=/; Max-Age=43200; SameSite=Lax; HttpOnly"), std::string::npos);
  // A browser sends back only the name=value pair, so the attributes after the first semicolon are
  // cut off.
  const std::string session = cookie.substr(0, cookie.find(';'));

  EXPECT_EQ(http_request(port, "GET", "/api/view", {{"Cookie", session}}).status, 503);
  EXPECT_EQ(http_request(port, "GET", "/api/view", {{"Cookie", "orvel_session=1e-00"}}).status, 401);

  HttpReply out = http_request(port, "POST", "/api/signout", {{"Cookie", session}});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Set-Cookie"), "orvel_session=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly");
  // The client sends the old cookie again on purpose. A 401 shows that the node itself ended the
  // session and did not merely ask the browser to forget it.
  EXPECT_EQ(http_request(port, "GET", "/api/view", {{"Cookie", session}}).status, 401);
}

// Without --auth-file there is no credential to give: the sign-in page says
// so and offers no form, and neither sign-in answers "did not match".
// (--passkeys needs accounts, and so credentials: such a node cannot start.)
TEST(Serve, SignInOnANodeWithoutCredentialsSaysItAsksForNone) {
  {
    ScratchDir dir;
    std::vector<std::string> args = {dir.file("repos"), "0"};
    ServingNode node(args, dir.path());
    ASSERT_NE(node.port(), 0) << node.err();
    const uint16_t port = node.port();
    const std::string says = "This node asks for no credential: every request acts as the anonymous user";

    const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The page and the submitted form must give the same answer, though `next` comes from the
    // query in one and from the encoded body in the other.
    for (const HttpReply& page : {http_request(port, "GET", "/signin?next=/status"),
                                  http_request(port, "POST", "/signin", form, "next=%2Fstatus&user=alice&secret=x")}) {
      EXPECT_EQ(page.status, 200);
      EXPECT_NE(page.body.find(says), std::string::npos) << page.body;
      EXPECT_NE(page.body.find("<a href=\"/status\">Go on to /status</a>"), std::string::npos) << page.body;
      EXPECT_EQ(page.body.find("<form"), std::string::npos);
      EXPECT_EQ(page.body.find("did not match"), std::string::npos);
      EXPECT_EQ(page.header("Set-Cookie"), std::nullopt);
    }
    HttpReply api = http_request(port, "POST", "/api/signin", {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(api.status, 400);
    EXPECT_EQ(nlohmann::json::parse(api.body, nullptr, false).value("error", ""),
              "this node asks for no credential: every request acts as the anonymous user anon, so there is "
              "nothing to sign in to");
  }
}

TEST(Serve, RefusalsAreCountedInTheMetrics) {
  ScratchDir dir;
  write_file(dir.file("auth"), "alice:s3cret\nops:t0k\n");
  write_file(dir.file("acl"), "alice * read\nops @node write\n");
  // With two API requests a minute one token returns every 30 seconds, which is the Retry-After
  // expected below.
  ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
                    "--rate-limit-api", "2", "--request-log", dir.file("requests.jsonl")},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const uint16_t port = node.port();
  const Headers alice = basic_auth("alice", "s3cret");
  const Headers ops = basic_auth("ops", "t0k");

  EXPECT_EQ(http_request(port, "GET", "/api/view").status, 401);                              // unauthorized
  // ops holds a write grant on @node and is refused all the same: no user's grant opens an
  // internal endpoint.
  EXPECT_EQ(http_request(port, "POST", "/api/git-update", ops).status, 403);                  // internal endpoint
  EXPECT_EQ(http_request(port, "GET", "/nothing-here", alice).status, 404);                   // token 1
  EXPECT_EQ(http_request(port, "GET", "/nothing-here", alice).status, 404);                   // token 2
  HttpReply limited = http_request(port, "GET", "/api/view", alice);                          // bucket empty
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "30");
  EXPECT_EQ(limited.body, R"({"error":"rate limit exceeded; retry in 30s","retry_after_secs":30})");
  // alice[0].second is the value of her Authorization header, sent here with the Accept header of
  // a browser. This is the second throttled request.
  EXPECT_EQ(http_request(port, "GET", "/", {{"Accept", "text/html"}, {"Authorization", alice[0].second}}).status,
            429);                                                                               // a page: the notice
  // A holder of an @node grant is never limited; health is answered before the limit.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(http_request(port, "GET", "/nothing-here", ops).status, 404);
  EXPECT_EQ(http_request(port, "GET", "/healthz", alice).status, 200);

  HttpReply metrics = http_request(port, "GET", "/metrics", ops);
  // One 401, one 403, two 404s and two 429s for alice, four 404s for ops and one /healthz make 11.
  // The /metrics request is not yet in its own answer, so a request added above changes this
  // number.
  EXPECT_EQ(metric(metrics.body, "orvel_requests_total"), 11u);
  EXPECT_EQ(metric(metrics.body, "orvel_requests_unauthorized_total"), 2u);  // the 401 and the 403
  EXPECT_EQ(metric(metrics.body, "orvel_requests_throttled_total"), 2u);
  // The 4xx refusals do not count as failures; the 503 in the readiness test does.
  EXPECT_EQ(metric(metrics.body, "orvel_requests_failed_total"), 0u);

  // The request log names the user and never the query.
  http_request(port, "GET", "/healthz?secret=1", ops);
  // Having the answer does not prove that its log line is already in the file, so the test gives
  // the node a moment.
  std::this_thread::sleep_for(100ms);
  std::string lines = testing::read_file(dir.file("requests.jsonl"));
  EXPECT_NE(lines.find(R"("method":"GET","path":"/nothing-here","status":404)"), std::string::npos);
  EXPECT_NE(lines.find(R"("user":"alice")"), std::string::npos);
  EXPECT_EQ(lines.find("secret=1"), std::string::npos);
}

TEST(Serve, AnAclEditIsTakenUpByTheNextRequest) {
  ScratchDir dir;
  write_file(dir.file("auth"), "bob:b0b\n");
  write_file(dir.file("acl"), "bob * read\n");
  ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
                    "--rate-limit-api", "1"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const Headers bob = basic_auth("bob", "b0b");
  // The first request takes the single token and the second is refused. This shows the limit at
  // work before the edit, without which the 404 afterwards would prove nothing.
  EXPECT_EQ(http_request(node.port(), "GET", "/x", bob).status, 404);
  EXPECT_EQ(http_request(node.port(), "GET", "/x", bob).status, 429);

  // Bob gains an @node grant: exempt from the limit from the next request on.
  std::this_thread::sleep_for(20ms);  // a modification time of its own
  write_file(dir.file("acl"), "bob * read\nbob @node auditor\n");
  // The bucket is still empty, so a 404 in place of 429 can come only from the new grant.
  EXPECT_EQ(http_request(node.port(), "GET", "/x", bob).status, 404);
  EXPECT_TRUE(node.wait_for_text("acl: reloaded (2 grants)\n", 2s)) << node.err();

  // A file that no longer parses keeps the previous table.
  std::this_thread::sleep_for(20ms);
  write_file(dir.file("acl"), "bob nonsense\n");
  // Still 404 and not 429: bob keeps the exemption from the previous table, so the broken file did
  // not empty it.
  EXPECT_EQ(http_request(node.port(), "GET", "/x", bob).status, 404);
  // Named as the start names it: the option, the file, the line and its form.
  EXPECT_TRUE(node.wait_for_text("acl: file unusable, keeping previous: --acl-file " + dir.file("acl") + ":1: ", 2s))
      << node.err();
  EXPECT_NE(node.err().find("; a line is `<user> <target> <level> [until=<unix seconds>]`\n"), std::string::npos)
      << node.err();
  EXPECT_EQ(http_request(node.port(), "GET", "/x", bob).status, 404);
}

// A fixed Ed25519 public key of the RFC 8032 test vectors, and a second one.
constexpr const char* kKeyA = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kKeyB = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

TEST(Serve, ATrustedKeysEditIsTakenUpWithoutARestart) {
  ScratchDir dir;
  const std::string keys = dir.file("keys");
  write_file(keys, std::string("ops ") + kKeyA + "\n");
  ServingNode node({dir.file("repos"), "0", "--keys-file", keys}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  EXPECT_NE(node.err().find("platform API enabled (1 actor keys)\n"), std::string::npos) << node.err();
  const std::string signers = dir.file("repos/.orvel/allowed_signers");
  const std::string one = testing::read_file(signers);
  // The file holds one line for each key, so counting newlines counts keys.
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1);

  std::this_thread::sleep_for(20ms);
  write_file(keys, std::string("ops ") + kKeyA + "\nops/agent " + kKeyB + "\n");
  // A request follows each edit before the wait, so the test does not expect an idle node to
  // notice the change by itself.
  EXPECT_EQ(http_request(node.port(), "GET", "/healthz").status, 200);
  // Must hold before the file is read again, or the old allowed_signers could be compared.
  ASSERT_TRUE(node.wait_for_text("allowed_signers: reloaded (2 keys)\n", 2s)) << node.err();
  const std::string two = testing::read_file(signers);
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);

  // An unusable file keeps the previous keys and allowed_signers.
  std::this_thread::sleep_for(20ms);
  write_file(keys, "ops not-a-key\n");
  EXPECT_EQ(http_request(node.port(), "GET", "/healthz").status, 200);
  ASSERT_TRUE(node.wait_for_text("allowed_signers: keys file unusable, keeping previous: --keys-file " + keys + ":1: ",
                                  2s))
      << node.err();
  // Compared as a whole with the text saved after the good edit, so a partly rewritten file would
  // fail too.
  EXPECT_EQ(testing::read_file(signers), two);
  // A bad keys file leaves the node ready; the trouble shows in its stderr alone.
  EXPECT_EQ(http_request(node.port(), "GET", "/readyz").status, 200);
}

TEST(Serve, InternalEndpointsNeedTheTokenEvenWithoutAnAuthFile) {
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  // The last path merely begins like an internal endpoint and is refused the same way, so the
  // check goes by prefix and not by the exact name.
  for (const char* path : {"/api/git-update", "/api/git-abort", "/api/git-updates-and-more"}) {
    // The header is present in each request and the answer is still 403: sending it is not enough,
    // its value must be right.
    HttpReply r = http_request(node.port(), "POST", path, {{"X-Orvel-Internal", "1e-" + std::string(64, '0')}});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "{\"error\":\"internal endpoint\"}\n");
  }
}

}  // namespace
}  // namespace orvel
