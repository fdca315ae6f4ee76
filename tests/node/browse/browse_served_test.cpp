// Repository pages as a running orvel-node serves them (started on port 0 by
// the test, read over loopback): a refused and a missing repository give the
// same answer byte for byte, validators and 304 answers, the site
// repository, and the channel decoding of /api/profile.
#include <gtest/gtest.h>

#include <filesystem>

#include "node/browse/browse_repo_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::TestRepo;
using testing::http_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

// "Basic " and base64 of "user:token" for the few fixed users here.
const Headers kAnn = {{"Authorization", "Basic YW5uOnRvay1h"}};  // ann:tok-a, operator, reads all
const Headers kBob = {{"Authorization", "Basic Ym9iOnRvay1i"}};  // bob:tok-b, reads team/tools only

// Takes the base by value, so the shared constants stay unchanged. It appends without replacing:
// calling it twice with one name sends that header twice, which a case below depends on.
Headers with(Headers base, std::string name, std::string value) {
  base.emplace_back(std::move(name), std::move(value));
  return base;
}

// The headers of a reply without Date, which differs between two answers.
Headers stable_headers(const HttpReply& r) {
  // Order and repeated headers are kept, so comparing two results also compares the sequence in
  // which the headers were sent.
  Headers out;
  for (const auto& h : r.headers) {
    if (h.first != "Date") out.push_back(h);
  }
  return out;
}

// Two nodes are started once and shared by all tests of the suite: node_ with users and access
// rules, site_ without them but bound to one repository. The tests only send GET requests, so they
// do not depend on their order; a test that changed a repository would break that.
class ServedBrowse : public ::testing::Test {
 protected:
  // The order counts: repositories and settings are written first, then the root is copied, and
  // the nodes start last, so both find the same commits and the same .orvel directory.
  static void SetUpTestSuite() {
    tmp_ = new http::testing::TempDir();
    // One level below the temporary directory, because TestRepo puts its work trees beside the
    // root. They thus stay out of both the served directory and its copy.
    const fs::path root = tmp_->path() / "root";
    // Only the paths live in this local object. It has no destructor that removes anything, so the
    // bare repository is still on disk after this function returns.
    TestRepo tools(root, "team/tools");
    tools.commit({{"README.md", "tools\n"}}, "one");
    TestRepo secret(root, "team/secret");
    secret.commit({{"a", "1"}}, "one");
    fs::create_directories(root / ".orvel");
    http::testing::write_file(root / ".orvel" / "docs-url", "https://docs.example/\n");
    http::testing::write_file(tmp_->path() / "auth", "ann:tok-a\nbob:tok-b\n");
    // Bob has no line for team/secret, and that absence is what makes it a refused repository for
    // him; ann reads it through "*".
    http::testing::write_file(tmp_->path() / "acl", "ann @node write\nann * read\nbob team/tools read\n");
    // One node per root: the site node serves a copy.
    const fs::path site_root = tmp_->path() / "site-root";
    fs::copy(root, site_root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Port "0" lets the system choose a free port, so parallel runs do not collide; the tests ask
    // port() for the real one.
    node_ = new testing::ServingNode({root.string(), "0", "--auth-file", (tmp_->path() / "auth").string(),
                                      "--acl-file", (tmp_->path() / "acl").string()},
                                     "");
    site_ = new testing::ServingNode({site_root.string(), "0", "--site-repo", "team/tools"}, "");
  }
  // The nodes go before the directory, since they serve from roots inside it.
  static void TearDownTestSuite() {
    delete site_;
    delete node_;
    delete tmp_;
  }
  // A node that did not start shows as port 0. A fatal failure in SetUp keeps the test body from
  // running, so the node's error output is reported instead of a series of failed requests.
  void SetUp() override {
    ASSERT_NE(node_->port(), 0) << node_->err();
    ASSERT_NE(site_->port(), 0) << site_->err();
  }
  // Always asks node_; the site repository test calls http_request with the other port itself.
  static HttpReply get(const std::string& target, const Headers& headers) {
    return http_request(node_->port(), "GET", target, headers);
  }

  // Static because gtest creates a new fixture object for each test, while the nodes must outlive
  // them all.
  static http::testing::TempDir* tmp_;
  static testing::ServingNode* node_;
  static testing::ServingNode* site_;
};

http::testing::TempDir* ServedBrowse::tmp_ = nullptr;
testing::ServingNode* ServedBrowse::node_ = nullptr;
testing::ServingNode* ServedBrowse::site_ = nullptr;

TEST_F(ServedBrowse, ARefusedRepositoryIsAnsweredExactlyAsAMissingOne) {
  // Without this check the test could pass for the wrong reason: if team/secret had not been
  // created, both answers would be for missing repositories and would match anyway.
  ASSERT_EQ(get("/r/team/secret", kAnn).status, 200);  // it exists
  for (const Headers& extra : {Headers{}, Headers{{"Cookie", "theme=dark"}}}) {
    Headers bob = kBob;
    bob.insert(bob.end(), extra.begin(), extra.end());
    // Branch "main" and file "a" do exist in team/secret, so each of these addresses would be a
    // real page for a permitted reader. Access has to be decided before any of them is looked up
    // in a way that shows in the reply.
    for (const std::string tail : {"", "/tree/main", "/commits/main", "/blob/main/a"}) {
      const HttpReply refused = get("/r/team/secret" + tail, bob);
      const HttpReply missing = get("/r/team/nosuch" + tail, bob);
      EXPECT_EQ(refused.status, 404) << tail;
      EXPECT_EQ(missing.status, 404) << tail;
      // Equal bodies also mean that the page cannot repeat the name that was asked for.
      EXPECT_EQ(refused.body, missing.body) << tail;
      EXPECT_EQ(stable_headers(refused), stable_headers(missing)) << tail;
      EXPECT_NE(refused.body.find("No repository here"), std::string::npos);
      EXPECT_NE(refused.body.find("https://docs.example/"), std::string::npos);
    }
  }
  // The list shows only what bob may read.
  const HttpReply list = get("/r/", kBob);
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("/r/team/tools\""), std::string::npos);
  EXPECT_EQ(list.body.find("team/secret"), std::string::npos);
  // The count has to leave out the hidden repository too, or it would give away that another one
  // exists.
  EXPECT_NE(list.body.find("1 readable"), std::string::npos);
}

TEST_F(ServedBrowse, AValidatedPageIsAnswered304OnlyForTheSameTagAndChrome) {
  const HttpReply first = get("/r/team/tools", kBob);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::optional<std::string> tag = first.header("ETag");
  ASSERT_TRUE(tag);
  EXPECT_TRUE(tag->starts_with("W/\""));
  EXPECT_EQ(first.header("Cache-Control"), "private, no-cache");
  EXPECT_EQ(first.header("Vary"), std::nullopt);

  // The tag goes back exactly as received, with the same user and theme; the 304 then has no body
  // but repeats the headers that govern the stored page.
  const HttpReply same = get("/r/team/tools", with(kBob, "If-None-Match", *tag));
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header("ETag"), tag);
  EXPECT_EQ(same.header("Cache-Control"), "private, no-cache");
  EXPECT_EQ(same.header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(same.header("Content-Security-Policy"), first.header("Content-Security-Policy"));

  struct Case {
    std::string what;
    Headers headers;
  };
  // Each row must get the full page. The first two change what is drawn around the content; the
  // others show that the tag has to be the entire value of the first If-None-Match header. In the
  // fourth row the right tag comes second and is not considered.
  const Case fresh[] = {
      {"theme switched", with(with(kBob, "Cookie", "theme=dark"), "If-None-Match", *tag)},
      {"another reader's chrome (operator)", with(kAnn, "If-None-Match", *tag)},
      {"tag in a list", with(kBob, "If-None-Match", "W/\"x\", " + *tag)},
      {"only the first header counts", with(with(kBob, "If-None-Match", "W/\"x\""), "If-None-Match", *tag)},
      {"star", with(kBob, "If-None-Match", "*")},
  };
  for (const Case& c : fresh) {
    const HttpReply r = get("/r/team/tools", c.headers);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_FALSE(r.body.empty()) << c.what;
  }
  // After the switch, the page with the new theme validates under its own tag.
  const HttpReply dark = get("/r/team/tools", with(kBob, "Cookie", "theme=dark"));
  // Fatal on purpose, because the tag is dereferenced in the request below.
  ASSERT_TRUE(dark.header("ETag"));
  EXPECT_NE(dark.header("ETag"), tag);
  EXPECT_EQ(get("/r/team/tools", with(with(kBob, "Cookie", "theme=dark"), "If-None-Match", *dark.header("ETag")))
                .status,
            304);

  // A page without a validator is never answered 304.
  const HttpReply list = get("/r/", with(kBob, "If-None-Match", *tag));
  // The tag sent is a real one, but of another page; the list carries none of its own, so there is
  // nothing to match.
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("ETag"), std::nullopt);
  // Nor is the revision notice.
  const HttpReply notice = get("/r/team/tools/tree/nosuch", kBob);
  EXPECT_EQ(notice.status, 404);
  EXPECT_EQ(notice.header("ETag"), std::nullopt);
  // The code in the body tells a missing revision in a readable repository apart from the "No
  // repository here" answer, though both have status 404.
  EXPECT_NE(notice.body.find("no_such_revision"), std::string::npos);
}

TEST_F(ServedBrowse, ASiteRepositoryNodePresentsOnlyThatRepository) {
  const HttpReply front = http_request(site_->port(), "GET", "/");
  EXPECT_EQ(front.status, 200);
  EXPECT_NE(front.body.find("<h1><a href=\"/r/team/tools\">team/tools</a></h1>"), std::string::npos) << front.body;
  EXPECT_EQ(http_request(site_->port(), "GET", "/r/team/tools/tree/main").status, 200);
  // The copied root contains team/secret and this node was given no access file, so the 404 comes
  // from the restriction to the site repository.
  const HttpReply other = http_request(site_->port(), "GET", "/r/team/secret");
  EXPECT_EQ(other.status, 404);
  EXPECT_NE(other.body.find("No repository here"), std::string::npos);
  // The list address shows the site's front page and ignores the filter, as "x" does not occur in
  // "team/tools".
  EXPECT_NE(http_request(site_->port(), "GET", "/r/?q=x").body.find("team/tools</a></h1>"), std::string::npos);
}

TEST_F(ServedBrowse, ProfileChannelsDecodeStrictly) {
  // No platform here: a decodable channel reaches the 503, a refused one is absent (400).
  EXPECT_EQ(get("/api/profile?channel=ops/ci", kAnn).status, 503);
  // Decoding comes before the platform is needed, so the status tells the two apart: an escaped
  // slash ends in 400 where the plain one got as far as 503.
  EXPECT_EQ(get("/api/profile?channel=ops%2Fci", kAnn).status, 400);
  EXPECT_EQ(get("/api/profile?channel=%ZZ", kAnn).status, 400);
  EXPECT_EQ(get("/api/profile", kAnn).status, 400);
}

}  // namespace
}  // namespace orvel
