// The git gateway: classification of git paths, the CGI output split, and
// real git clients cloning, fetching and pushing through it on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/access/acl.h"
#include "node/repos/git_gateway.h"
#include "node/repos/pre_receive_hook.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

// One request line and what it must classify as. Rows with a refusal leave the later fields at
// their defaults, because the loop stops after checking the refusal.
struct ClassifyCase {
  const char* method;
  const char* url;
  uint16_t refusal = 0;  // 0: a git request; else the status of its refusal
  const char* repo = "";
  const char* repo_path = "";
  bool is_push = false;
  const char* service = "";
  const char* query = "";  // what the child is given as QUERY_STRING
};

TEST(ClassifyGitRequest, TellsPushesFromFetchesAndRefusesEverythingElse) {
  // On info/refs the query decides between push and fetch, and it is rebuilt rather than passed
  // on: `x=1&service=git-receive-pack` reaches the child without `x=1`. On a POST the path
  // decides, so git-receive-pack with `?service=git-upload-pack` is still a push and its query is
  // dropped. A loose object path needs 2 and then 38 hex digits, which is why `ab/cdef` is
  // refused. A service given twice is accepted only when both values agree.
  const ClassifyCase cases[] = {
      {"GET", "/team/site.git/info/refs?service=git-upload-pack", 0, "team/site", "team/site.git", false, "info/refs",
       "service=git-upload-pack"},
      {"GET", "/team/site.git/info/refs?service=git-receive-pack", 0, "team/site", "team/site.git", true, "info/refs",
       "service=git-receive-pack"},
      {"GET", "/team/site.git/info/refs?x=1&service=git-receive-pack", 0, "team/site", "team/site.git", true,
       "info/refs", "service=git-receive-pack"},
      {"GET", "/team/site.git/info/refs", 0, "team/site", "team/site.git", false, "info/refs", ""},
      {"GET", "/team/site.git/info/refs?x=1", 0, "team/site", "team/site.git", false, "info/refs", ""},
      {"POST", "/team/site.git/git-upload-pack", 0, "team/site", "team/site.git", false, "git-upload-pack"},
      {"POST", "/team/site.git/git-receive-pack?service=git-upload-pack", 0, "team/site", "team/site.git", true,
       "git-receive-pack"},
      {"POST", "/team/site.git//git-receive-pack", 0, "team/site", "team/site.git", true, "git-receive-pack"},
      {"GET", "/team/site.git/HEAD", 0, "team/site", "team/site.git", false, "HEAD"},
      {"GET", "/team/site.git/objects/info/packs", 0, "team/site", "team/site.git", false, "objects/info/packs"},
      {"GET", "/team/site.git/objects/ab/0123456789abcdef0123456789abcdef012345", 0, "team/site", "team/site.git",
       false, "objects/ab/0123456789abcdef0123456789abcdef012345"},
      {"GET", "/site.git/info/refs", 0, "site", "site.git", false, "info/refs"},
      {"GET", "/team/sub/site.git/info/refs", 0, "team/sub/site", "team/sub/site.git", false, "info/refs"},
      // The service as git decodes it: every spelling of receive-pack is a
      // push, and the child only ever sees the plain spelling.
      {"GET", "/team/site.git/info/refs?service=git%2dreceive-pack", 0, "team/site", "team/site.git", true,
       "info/refs", "service=git-receive-pack"},
      {"GET", "/team/site.git/info/refs?servic%65=git%2Dreceive%2dpack", 0, "team/site", "team/site.git", true,
       "info/refs", "service=git-receive-pack"},
      {"GET", "/team/site.git/info/refs?service=git-upload-pack&service=git-upload-pack", 0, "team/site",
       "team/site.git", false, "info/refs", "service=git-upload-pack"},
      // Another name is no service, and the child is given no query at all.
      {"GET", "/team/site.git/info/refs?service%00x=git-receive-pack", 0, "team/site", "team/site.git", false,
       "info/refs", ""},
      // Services git does not have, and queries git would read otherwise.
      {"GET", "/team/site.git/info/refs?service=git-receive-pack2", 403},
      {"GET", "/team/site.git/info/refs?service=git-receive-pack%00", 403},
      {"GET", "/team/site.git/info/refs?service=git-receive-pack+", 403},
      {"GET", "/team/site.git/info/refs?service=", 403},
      {"GET", "/team/site.git/info/refs?service=git-upload-archive", 403},
      {"GET", "/team/site.git/info/refs?service&git-receive-pack", 403},
      {"GET", "/team/site.git/info/refs?service=git-upload-pack&service=git%2dreceive-pack", 403},
      {"GET", "/team/site.git/info/refs?service=git-receive-pack%", 403},
      {"GET", "/team/site.git/info/refs?%zzservice=git-upload-pack", 403},
      // Not git requests.
      {"HEAD", "/team/site.git/info/refs", 404},
      {"PUT", "/team/site.git/git-receive-pack", 404},
      {"GET", "/team/site.git/git-receive-pack", 404},
      {"POST", "/team/site.git/info/refs", 404},
      {"GET", "/team/site.git/objects/ab/cdef", 404},
      {"GET", "/team/site.git/info/refsX", 404},
      {"GET", "/team/site.git", 404},
      {"GET", "/team/site/info/refs", 404},
      {"GET", "/team/../site.git/info/refs", 404},
      {"GET", "/.orvel/x.git/info/refs", 404},
      {"GET", "/team/.hidden.git/info/refs", 404},
      {"GET", "/.git/info/refs", 404},
      {"GET", "//site.git/info/refs", 404},
      {"GET", "/team/site.git/./info/refs", 404},
      // A repository nested in another's path would make http-backend serve a
      // directory other than the one checked.
      {"GET", "/a.git/objects/x/b.git/info/refs", 404},
      {"POST", "/a.git/b.git/git-receive-pack", 404},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    Result<GitRequest, GitRefusal> git = classify_git_request(c.method, c.url);
    if (c.refusal != 0) {
      ASSERT_FALSE(git);
      EXPECT_EQ(git.error().status, c.refusal);
      // The message has to stay on one line; the line end seen in the HTTP answers is not part of
      // it.
      EXPECT_EQ(git.error().message.find('\n'), std::string::npos);
      // A refused result holds no request, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(git) << git.error().message;
    EXPECT_EQ(git->repo, c.repo);
    EXPECT_EQ(git->repo_path, c.repo_path);
    EXPECT_EQ(git->is_push, c.is_push);
    EXPECT_EQ(git->service, c.service);
    EXPECT_EQ(git->query, c.query);
    // The path for the child is put together from the checked parts, not copied from the URL, so
    // the doubled slash in `site.git//git-receive-pack` is gone by then.
    EXPECT_EQ(git->path_info(), "/" + std::string(c.repo_path) + "/" + c.service);
  }
}

TEST(CgiOutput, HeaderBlockAndBodySplitAsTheChildWroteThem) {
  struct Case {
    std::string output;
    bool ended;
    // Empty means that no decision is possible yet and more output must be read.
    std::optional<std::pair<size_t, size_t>> split;
  };
  const std::string big(kCgiHeaderLimit, 'x');
  // In the first case the two header lines take 21 + 2 + 17 = 40 bytes, and the blank line's four
  // bytes put the body at 44. A bare "\n\n" is accepted only once the output has ended or the
  // header limit is passed. Without any blank line the split is 0 and 0: no headers, and
  // everything is body.
  const Case cases[] = {
      {"Status: 403 Forbidden\r\nContent-Type: a/b\r\n\r\nhi", false, std::pair<size_t, size_t>{40, 44}},
      {"Content-Type: a/b\n\nhi", false, std::nullopt},  // more output could still hold "\r\n\r\n"
      {"Content-Type: a/b\n\nhi", true, std::pair<size_t, size_t>{17, 19}},
      {"no blank line at all", true, std::pair<size_t, size_t>{0, 0}},
      {"A: b\n\n" + big, false, std::pair<size_t, size_t>{4, 6}},
      {big, false, std::pair<size_t, size_t>{0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.substr(0, 40));
    std::optional<CgiSplit> split = split_cgi_output(c.output, c.ended);
    ASSERT_EQ(split.has_value(), c.split.has_value());
    if (split) {
      EXPECT_EQ(split->block_end, c.split->first);
      EXPECT_EQ(split->body_start, c.split->second);
    }
  }
  // This search knows only the "\r\n\r\n" form and returns where it starts. Falling back to "\n\n"
  // is left to the split, which knows whether more output can come.
  EXPECT_EQ(find_cgi_header_end("a\r\n\r\nb"), 1u);
  EXPECT_EQ(find_cgi_header_end("a\n\nb"), std::nullopt);
}

TEST(CgiOutput, StatusLinesAndHeaders) {
  // Six lines go in and two headers come out. Status becomes the code, the line without a colon
  // and the name with a space are dropped, and so is Transfer-Encoding, which describes the
  // connection and not the content. The last line counts although no line end follows it.
  CgiHead head = parse_cgi_header_block("Status: 403 Forbidden\r\nContent-Type: text/x\r\nbare line\r\nBad Name: x\r\n"
                                        "Transfer-Encoding: chunked\r\nExpires: never");
  EXPECT_EQ(head.status, 403);
  ASSERT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.headers[0].name, "Content-Type");
  EXPECT_EQ(head.headers[0].value, "text/x");
  EXPECT_EQ(head.headers[1].name, "Expires");

  // The name matches in any case, and a plus sign before the number is accepted. The last Status
  // line decides even when it has no number: 403 followed by "nonsense" gives the default 200.
  EXPECT_EQ(parse_cgi_header_block("status: +404 Not Found").status, 404);
  EXPECT_EQ(parse_cgi_header_block("Status: Forbidden").status, 200);
  EXPECT_EQ(parse_cgi_header_block("Status: 500\nStatus: 204").status, 204);
  EXPECT_EQ(parse_cgi_header_block("Status: 403\nStatus: nonsense").status, 200);
  EXPECT_EQ(parse_cgi_header_block("Content-Type: a").status, 200);
}

TEST(HookEnvironment, FivePairsInOrder) {
  // The scheme and port vary but the host is always loopback, as the hook runs on the node's own
  // machine. The two addresses differ only in their last part.
  EnvPairs env = git_hook_environment("https", 8417, "team/site.git", "alice", "tok");
  EnvPairs expected = {{"ORVEL_API", "https://127.0.0.1:8417/api/git-update"},
                       {"ORVEL_ABORT", "https://127.0.0.1:8417/api/git-abort"},
                       {"ORVEL_REPO", "team/site.git"},
                       {"ORVEL_USER", "alice"},
                       {"ORVEL_INTERNAL", "tok"}};
  EXPECT_EQ(env, expected);
}

// Each test starts with an empty `team/site.git` on the served side and a separate work tree of
// three commits whose tip is `head`. Nothing is pushed yet, so a test that clones or fetches
// content has to push first.
class GatewayTest : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT macros, since they return from the function, so a failed
  // set-up is reported and the test body still runs.
  GatewayTest() {
    EXPECT_TRUE(create_bare_repo(rig.root, "team/site.git"));
    work = (rig.tmp.path() / "work").string();
    head = make_work_tree(work, 3);
  }
  // Only builds the path; git makes the directory. Two clones in one test need two names.
  std::string clone_to(const std::string& name) { return (rig.tmp.path() / name).string(); }

  // Tests change `rig.context` between requests to choose the caller, the grants and the limits.
  GatewayRig rig;
  std::string work;
  std::string head;
};

TEST_F(GatewayTest, CloneFetchAndPushOnAGitOnlyNode) {
  ProgramResult pushed = git_in(work, {"push", "-q", rig.url("team/site.git"), "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(git_ok(rig.root + "/team/site.git", {"rev-parse", "refs/heads/main"}), head);
  EXPECT_TRUE(rig.callbacks().empty());  // no platform: the hook asks nobody

  const std::string copy = clone_to("copy");
  ProgramResult cloned = git_in("", {"clone", "-q", rig.url("team/site.git"), copy});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(git_ok(copy, {"rev-parse", "HEAD"}), head);

  const std::string next = add_commit(work, "fourth");
  ASSERT_EQ(git_in(work, {"push", "-q", rig.url("team/site.git"), "main"}).status, 0);
  // A fetch moves only the remote-tracking branch, so the new commit is looked for at
  // `origin/main` and not at the clone's HEAD.
  ASSERT_EQ(git_in(copy, {"fetch", "-q", "origin"}).status, 0);
  EXPECT_EQ(git_ok(copy, {"rev-parse", "origin/main"}), next);
}

TEST_F(GatewayTest, LargeNegotiationBodiesArriveInflated) {
  // A fetch by a clone that holds many commits the server lacks sends a
  // negotiation above 1 KiB, which git compresses.
  ASSERT_EQ(git_in(work, {"push", "-q", rig.url("team/site.git"), "main"}).status, 0);
  const std::string copy = clone_to("copy");
  ASSERT_EQ(git_in("", {"clone", "-q", rig.url("team/site.git"), copy}).status, 0);
  // A "have" line is 50 bytes, so 21 of them pass 1024. 80 commits leave ample room even though
  // git sends them in batches.
  add_commits_fast(copy, 80);
  const std::string next = add_commit(work, "remote side");
  // The server needs a commit that the clone lacks, or the fetch would end at the advertisement
  // without negotiating.
  ASSERT_EQ(git_in(work, {"push", "-q", rig.url("team/site.git"), "main"}).status, 0);
  ProgramResult fetched = git_in(copy, {"fetch", "origin"});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(git_ok(copy, {"rev-parse", "origin/main"}), next);
}

TEST_F(GatewayTest, GrantsDecideFetchAndPush) {
  Result<AclTable, std::string> acl = parse_acl_text("reader team/site read\nwriter team/site propose\n");
  ASSERT_TRUE(acl);
  const GrantTable grants = build_grant_table(*acl, 0);
  // The context holds a plain pointer, so the table must stay alive for as long as the test makes
  // requests.
  rig.context.grants = &grants;

  rig.context.user = "writer";
  // The `propose` grant is enough for a push through the gateway.
  ASSERT_EQ(git_in(work, {"push", "-q", rig.url("team/site.git"), "main"}).status, 0);

  rig.context.user = "reader";
  const std::string next = add_commit(work, "by reader");
  ProgramResult refused = git_in(work, {"push", rig.url("team/site.git"), "main"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("no write grant for repository team/site"), std::string::npos) << refused.err;
  // The refused push must leave main where the writer put it.
  EXPECT_EQ(git_ok(rig.root + "/team/site.git", {"rev-parse", "refs/heads/main"}), head);
  ASSERT_EQ(git_in("", {"clone", "-q", rig.url("team/site.git"), clone_to("copy")}).status, 0);

  // A caller with no grant gets the same words as for a repository that does not exist, so the
  // answer does not reveal that this one does.
  rig.context.user = "stranger";
  ProgramResult hidden = git_in("", {"clone", rig.url("team/site.git"), clone_to("other")});
  EXPECT_NE(hidden.status, 0);
  EXPECT_NE(hidden.err.find("no such repository"), std::string::npos) << hidden.err;
}

TEST_F(GatewayTest, DotNamesAndTheNodesOwnDirectoryAreNeverServed) {
  // A repository-shaped directory inside .orvel and a hidden one at the top.
  ASSERT_TRUE(create_bare_repo(rig.root, "team/site2.git"));
  fs::create_directories(rig.root + "/.orvel");
  // The repository is made under a plain name and then moved, so it is complete and only its place
  // under `.orvel` can be the reason for the 404.
  fs::rename(rig.root + "/team/site2.git", rig.root + "/.orvel/x.git");
  for (const char* path : {"/.orvel/x.git/info/refs?service=git-upload-pack", "/team/../team/site.git/info/refs",
                           "/.orvel/x.git/HEAD"}) {
    SCOPED_TRACE(path);
    // Without `--path-as-is` curl would shorten `/team/../team/site.git` to `/team/site.git`
    // before sending, and the node would never see the dots. The base address loses its final
    // slash because each path brings its own.
    ProgramResult r = run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is",
                                   rig.url("").substr(0, rig.url("").size() - 1) + path});
    EXPECT_EQ(r.out, "404");
  }
  EXPECT_NE(git_in("", {"clone", rig.url(".orvel/x.git"), clone_to("c")}).status, 0);
}

TEST_F(GatewayTest, TheAdvertisementIsChosenByTheServiceGitDecodes) {
  Result<AclTable, std::string> acl = parse_acl_text("reader team/site read\nwriter team/site propose\n");
  ASSERT_TRUE(acl);
  const GrantTable grants = build_grant_table(*acl, 0);
  rig.context.grants = &grants;
  struct Case {
    const char* user;
    const char* query;
    const char* expected;  // status line, then the start of the body
  };
  // An accepted request answers with git's packet form: four hex digits for the length, themselves
  // included, then the text. "# service=git-upload-pack" and its line end are 26 bytes, plus 4 is
  // 30, or 001e; receive-pack is one letter longer, so 001f. The reader's encoded spellings must
  // meet the same grant check as the plain one.
  const Case cases[] = {
      {"reader", "service=git%2dreceive-pack", "403\nno write grant for repository team/site\n"},
      {"reader", "x=1&service=git%2Dreceive%2Dpack", "403\nno write grant for repository team/site\n"},
      {"reader", "service=git-upload-pack", "200\n001e# service=git-upload-pack\n"},
      {"writer", "service=git-receive-pack", "200\n001f# service=git-receive-pack\n"},
      {"writer", "service=git%2Dreceive-pack", "200\n001f# service=git-receive-pack\n"},
      {"writer", "service=git-receive-packs",
       "403\nunsupported git service: git asks for service=git-upload-pack or service=git-receive-pack\n"},
      // git would read "git-receive-pack" as the value of "service".
      {"writer", "service&git-receive-pack",
       "403\nunsupported git service: git asks for service=git-upload-pack or service=git-receive-pack\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.query);
    rig.context.user = c.user;
    ProgramResult r = run_program(
        {"curl", "-s", "-w", "%{http_code}\n", "-o", "-", rig.url("team/site.git/info/refs?") + c.query});
    // curl writes the body, then the code; put the code first.
    const size_t code_at = r.out.size() >= 4 ? r.out.size() - 4 : 0;
    // The code and its line end are the last four characters, so "body403\n" becomes "403\nbody".
    const std::string seen = r.out.substr(code_at) + r.out.substr(0, code_at);
    // Only the start is compared, because the rest of an advertisement lists refs and
    // capabilities.
    EXPECT_EQ(seen.substr(0, std::string(c.expected).size()), c.expected);
  }
}

TEST_F(GatewayTest, BodiesOverTheLimitsAreRefusedWithoutReadingThemWhole) {
  // Content-Length names the whole size, refused before git starts; a chunked
  // body is refused when it passes the limit, before git has all of it.
  const std::string plain = (rig.tmp.path() / "plain").string();
  http::testing::write_file(plain, std::string(100000, 'a'));
  // gzip of nothing but empty deflate blocks: git inflates it to nothing and
  // reads on, so only the bytes as received can be counted.
  const std::string gzip = (rig.tmp.path() / "gzip").string();
  // The length is given explicitly because the bytes contain zeros, which would otherwise end the
  // string early.
  std::string empty_blocks("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // 40000 blocks of 5 bytes make 200000 bytes received, about three times the fetch limit of
  // 65536, while the inflated size stays at nothing.
  for (int i = 0; i < 40000; ++i) empty_blocks.append("\x00\x00\x00\xff\xff", 5);
  http::testing::write_file(gzip, empty_blocks);
  // The text shared by the push refusals. The body ends with its own line end and curl writes
  // another before the code, hence the empty line before 413.
  const std::string push_refused =
      " bytes, and this node's per-user limit is 1000 bytes per request\n"
      "push fewer objects at a time, or ask the operator to raise the limit\n\n413";
  struct Case {
    const char* service;
    // A reference and not a copy, because the loop recognises the gzip body by its address.
    const std::string& body;
    bool chunked;
    uint64_t push_limit;
    std::string expected;
  };
  // A body with a Content-Length is refused with its exact size, 100000. A chunked one has no size
  // to quote, so the text says "more than" the limit. A push limit of 0 means no quota, which
  // leaves the two last fetches to the fetch limit alone.
  const Case cases[] = {
      {"git-receive-pack", plain, false, 1000, "push refused: 100000" + push_refused},
      {"git-receive-pack", plain, true, 1000, "push refused: more than 1000" + push_refused},
      // The quota holds every body of a caller under it, fetches included.
      {"git-upload-pack", plain, true, 1000, "push refused: more than 1000" + push_refused},
      // A fetch is bounded for every caller.
      {"git-upload-pack", plain, false, 0,
       "fetch refused: 100000 bytes of negotiation, and this node's limit is 65536 bytes per request\n\n413"},
      {"git-upload-pack", gzip, true, 0,
       "fetch refused: more than 65536 bytes of negotiation, and this node's limit is 65536 bytes per request\n\n413"},
  };
  rig.context.fetch_limit = 65536;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + (c.chunked ? " chunked " : " ") + c.body);
    rig.context.push_limit = c.push_limit;
    std::vector<std::string> argv = {"curl", "-s", "-w", "\n%{http_code}", "--data-binary", "@" + c.body,
                                     "-H", std::string("Content-Type: application/x-") + c.service + "-request"};
    // With this header curl sends chunks and no Content-Length, so the limit can only be applied
    // while the body arrives.
    if (c.chunked) argv.insert(argv.end(), {"-H", "Transfer-Encoding: chunked"});
    if (&c.body == &gzip) argv.insert(argv.end(), {"-H", "Content-Encoding: gzip"});
    argv.push_back(rig.url("team/site.git/") + c.service);
    EXPECT_EQ(run_program(argv).out, c.expected);
  }
  // With the quota off but the fetch limit still at 65536, an ordinary push and clone go through,
  // so the limits do not get in the way of normal use.
  rig.context.push_limit = 0;
  EXPECT_EQ(git_in(work, {"push", "-q", rig.url("team/site.git"), "main"}).status, 0);
  EXPECT_EQ(git_in("", {"clone", "-q", rig.url("team/site.git"), clone_to("copy")}).status, 0);
}

TEST_F(GatewayTest, APushLargerThanGitsPostBufferArrivesChunked) {
  // Above http.postBuffer git streams the pack chunked, with no length for
  // http-backend to go by.
  const std::string big = add_incompressible_commit(work, 3 << 20);
  // 3 << 20 is 3145728 bytes, 48 times the buffer set here. The content does not compress, so the
  // pack stays above the buffer and git has to stream it.
  ProgramResult pushed = git_in(work, {"-c", "http.postBuffer=65536", "push", "-q", rig.url("team/site.git"), "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(git_ok(rig.root + "/team/site.git", {"rev-parse", "refs/heads/main"}), big);
}

TEST_F(GatewayTest, MissingRepositoryAndNonGitPathsAre404) {
  // A repository that is not there, a file of an existing one that git clients do not ask for, and
  // a path naming no repository all get the same answer.
  for (const char* path : {"/team/none.git/info/refs?service=git-upload-pack", "/team/site.git/config",
                           "/anything"}) {
    SCOPED_TRACE(path);
    // `path + 1` skips the leading slash, since the rig's address already ends with one.
    ProgramResult r = run_program({"curl", "-s", "-w", "\n%{http_code}", rig.url(path + 1)});
    EXPECT_EQ(r.out, "no such repository\n\n404");
  }
}

// Pushes with the hook environment: the push reaches the callback receiver
// as one request, its updates in git's order, with the token in its header
// and valid JSON.
class HookedGatewayTest : public GatewayTest {
 protected:
  // Turning the platform on is what makes the hook call back; in the base fixture a push makes no
  // callback. The user set here is the one the posted body must name.
  HookedGatewayTest() {
    rig.context.platform_on = true;
    rig.context.user = "alice";
  }
  // Parsing throws on malformed JSON, so each use also checks that the hook wrote a valid object.
  static nlohmann::json parsed(const Callback& cb) { return nlohmann::json::parse(cb.body); }
};

TEST_F(HookedGatewayTest, EveryUpdateIsPostedWithTheTokenAndJson) {
  git_ok(work, {"branch", "topic"});
  ASSERT_EQ(git_in(work, {"push", "-q", rig.url("team/site.git"), "main", "topic"}).status, 0);
  std::vector<Callback> seen = rig.callbacks();
  // Two refs are pushed and one request arrives: the hook posts the whole push together, not once
  // per ref.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/git-update");
  EXPECT_EQ(seen[0].token, "1e-test-token");
  nlohmann::json body = parsed(seen[0]);
  EXPECT_EQ(body["repo"], "team/site.git");
  EXPECT_EQ(body["user"], "alice");
  // This push is unsigned. Both members must be present as empty strings: a missing one would read
  // as null and fail the comparison.
  EXPECT_EQ(body["cert_status"], "");
  EXPECT_EQ(body["signer"], "");
  // Forty zeros are git's old value for a ref that does not exist yet, so both updates read as
  // creations. Each update is old commit, new commit, ref name.
  const nlohmann::json zero = std::string(40, '0');
  EXPECT_EQ(body["updates"], nlohmann::json::array({{zero, head, "refs/heads/main"}, {zero, head, "refs/heads/topic"}}));
}

TEST_F(HookedGatewayTest, AHostileRefNameCannotAddMembers) {
  // git refuses ':' in ref names, but '"' passes: unescaped, it would end
  // the string and corrupt the object.
  const std::string hostile = "refs/heads/x\",\"user\",\"root";
  ASSERT_EQ(git_in(work, {"push", "-q", rig.url("team/site.git"), "main:" + hostile}).status, 0);
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 1u);
  nlohmann::json body = parsed(seen[0]);
  ASSERT_EQ(body["updates"].size(), 1u);
  // The whole name, quotes and commas included, has to come back as one string. The user and the
  // member count below show that none of it became part of the object around it.
  EXPECT_EQ(body["updates"][0][2], hostile);
  EXPECT_EQ(body["user"], "alice");
  EXPECT_EQ(body.size(), 7u);
}

// The node refuses a push whole, naming the ref at fault: git shows that
// line and takes none of the push's refs; the hook posts nothing more.
TEST_F(HookedGatewayTest, ARefusalFailsTheWholePush) {
  git_ok(work, {"branch", "b"});
  git_ok(work, {"branch", "c"});
  // The answer must be set before the push, because the hook asks while git is still waiting for
  // it.
  rig.set_answer([](const Callback&) {
    return ApiReply{400, R"({"code":"protected_ref","error":"b is protected","next":"ask","refname":"refs/heads/b"})"};
  });
  ProgramResult r = git_in(work, {"push", rig.url("team/site.git"), "main:refs/heads/a", "b", "c"});
  EXPECT_NE(r.status, 0);
  // The line git shows is built from two members of the answer, `refname` and `error`.
  EXPECT_NE(r.err.find("orvel: refs/heads/b rejected: b is protected"), std::string::npos) << r.err;
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 1u);
  // All three updates were in the one request, so the node judged the push as a whole and not up
  // to the first bad ref.
  EXPECT_EQ(parsed(seen[0])["updates"].size(), 3u);
  // `a` and `c` were not at fault themselves, but they must be missing as well: a pre-receive hook
  // that fails makes git drop every ref of the push.
  for (const char* ref : {"refs/heads/a", "refs/heads/b", "refs/heads/c"}) {
    EXPECT_NE(git_in(rig.root + "/team/site.git", {"rev-parse", "--verify", "-q", ref}).status, 0) << ref;
  }
}

TEST_F(HookedGatewayTest, ARepositoryWithoutTheNodesHookTakesNoPush) {
  ::unlink((rig.root + "/team/site.git/hooks/pre-receive").c_str());
  ProgramResult r = git_in(work, {"push", rig.url("team/site.git"), "main"});
  EXPECT_NE(r.status, 0);
  // Git treats a missing hook as consent, so without the gateway's own check this push would be
  // accepted and nobody asked.
  EXPECT_NE(r.err.find("not set up for pushes"), std::string::npos) << r.err;
  EXPECT_NE(git_in(rig.root + "/team/site.git", {"rev-parse", "--verify", "-q", "refs/heads/main"}).status, 0);
  // Fetches still work.
  EXPECT_EQ(git_in("", {"ls-remote", rig.url("team/site.git")}).status, 0);
}

}  // namespace
}  // namespace orvel::testing
