// A node's life across an export: a real orvel-node lands refs pushed by real
// git, its root is exported, verified and imported into a fresh root by the
// built executable, and the imported root is served again. The served copy
// must show the same refs, the same repositories and the same log head, and
// must go on appending to that chain.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "node/http/http_test_support.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::kOperatorKey;
using http::testing::ProgramResult;
using http::testing::run_program;
using testing::NodeRun;
using testing::ScratchDir;
using testing::ServingNode;
using testing::read_file;
using testing::run_node_binary;
using testing::write_file;
namespace fs = std::filesystem;

const std::vector<std::string> kRepos = {"infra/tools.git", "team/empty.git", "team/site.git"};

using testing::git;

std::string base_url(const ServingNode& node) { return "http://127.0.0.1:" + std::to_string(node.port()) + "/"; }

// What a client sees of a served node: every repository's refs over git,
// the repository list of the API, and the view document's sections that
// the log decides (the lag, growth and build sections describe the process).
struct Served {
  std::map<std::string, std::string> refs;  // repository -> ls-remote output
  std::string repos;                        // GET /api/repos
  std::string view;                         // GET /api/view, the log's sections
  bool operator==(const Served&) const = default;
};

Served look_at(const ServingNode& node) {
  Served seen;
  for (const std::string& repo : kRepos) {
    ProgramResult r = git("", {"ls-remote", base_url(node) + repo});
    EXPECT_EQ(r.status, 0) << repo << ": " << r.err;
    seen.refs[repo] = r.out;
  }
  testing::HttpReply repos = testing::http_request(node.port(), "GET", "/api/repos");
  EXPECT_EQ(repos.status, 200) << repos.body;
  seen.repos = repos.body;
  testing::HttpReply view = testing::http_request(node.port(), "GET", "/api/view");
  EXPECT_EQ(view.status, 200) << view.body;
  const nlohmann::json doc = nlohmann::json::parse(view.body, nullptr, false);
  EXPECT_TRUE(doc.is_object()) << view.body;
  nlohmann::json kept = nlohmann::json::object();
  for (const char* key : {"log", "snapshot", "refs", "reviews", "workspaces", "changes", "checks", "bindings",
                          "provenance", "vouches", "witnessed"}) {
    if (doc.is_object() && doc.contains(key)) kept[key] = doc[key];
  }
  EXPECT_NE(kept["refs"], nlohmann::json::object()) << view.body;
  seen.view = kept.dump();
  return seen;
}

// "verified {} op-log records through {}" of --verify-log.
std::string verify_log(const std::string& root) {
  NodeRun r = run_node_binary({"--verify-log", root + "/.orvel/ops.jsonl"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.err;
}

// Standard error without the progress lines a slow machine may print, each
// of which must be well formed ("export: 4096 log records scanned").
std::string outcome_of(const std::string& err) {
  static const std::regex progress(
      "(export|verify-export|import): ([0-9]+ log records scanned|[0-9]+ of [0-9]+ repositories [a-z]+)");
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("export: ") || line.starts_with("verify-export: ") || line.starts_with("import: ")) {
      EXPECT_TRUE(std::regex_match(line, progress)) << line;
    } else {
      out += line + "\n";
    }
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(PortableNode, AnExportedNodeIsImportedAndServedWithTheSameRefsAndLog) {
  ScratchDir dir;
  const std::string original = dir.file("original");
  const std::string keys = dir.file("keys");
  write_file(keys, std::string("ops ") + kOperatorKey + "\n");
  std::vector<std::string> serve_original = {original, "0", "--keys-file", keys};
  for (const std::string& repo : kRepos) serve_original.insert(serve_original.end(), {"--create", repo});

  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  auto commit = [&](const std::string& text) {
    write_file(work + "/file.txt", text);
    EXPECT_EQ(git(work, {"add", "-A"}).status, 0);
    EXPECT_EQ(git(work, {"commit", "-q", "-m", text}).status, 0);
  };
  Served before;
  {
    ServingNode node(serve_original, dir.path());
    ASSERT_NE(node.port(), 0) << node.err();
    auto push = [&](const std::string& repo, std::vector<std::string> refspecs) {
      std::vector<std::string> args = {"push", "-q", base_url(node) + repo};
      args.insert(args.end(), refspecs.begin(), refspecs.end());
      ProgramResult r = git(work, args);
      ASSERT_EQ(r.status, 0) << r.err;
    };
    commit("one");
    push("team/site.git", {"main", "HEAD:refs/heads/old"});
    commit("two");
    push("team/site.git", {"main", ":refs/heads/old"});  // a move and a deletion
    push("infra/tools.git", {"HEAD:refs/heads/main", "HEAD:refs/tags/v1"});
    before = look_at(node);
  }  // killed, as a supervisor's stop would
  ASSERT_NE(before.refs["team/site.git"], "");
  const std::string head_line = verify_log(original);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(head_line, m, std::regex("verified ([0-9]+) op-log records through (1e-[0-9a-f]{64})\n")))
      << head_line;
  const std::string records = m[1], head = m[2];

  // Export, verify, import: the outcome on stderr, after any progress lines; nothing on stdout.
  const std::string exp = dir.file("export");
  const std::string summary = records + " records through " + head + ", 2 bundles, 3 refs matched";
  NodeRun exported = run_node_binary({"--export", original, exp});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "");
  EXPECT_EQ(outcome_of(exported.err), "exported " + original + " to " + exp + ": " + summary + "\n");
  NodeRun verified = run_node_binary({"--verify-export", exp});
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(outcome_of(verified.err), "verified " + exp + ": " + summary + "\n");
  const std::string copy = dir.file("copy");
  NodeRun imported = run_node_binary({"--import", exp, copy});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(outcome_of(imported.err), "imported " + exp + " into " + copy + ": " + summary +
                              "\nthe secrets a boot needs are not in an export: see docs/runbook-restore.md\n");
  EXPECT_EQ(read_file(copy + "/.orvel/ops.jsonl"), read_file(original + "/.orvel/ops.jsonl"));
  EXPECT_FALSE(fs::exists(copy + "/.orvel/node.key"));

  std::vector<std::string> serve_copy = {copy, "0", "--keys-file", keys};
  {
    // Without the node key the import's pinned fingerprint stops the node.
    ServingNode keyless(serve_copy, dir.path());
    EXPECT_EQ(keyless.port(), 0);
    EXPECT_EQ(keyless.wait_exit(std::chrono::seconds(10)), 1) << keyless.err();
  }
  fs::copy_file(original + "/.orvel/node.key", copy + "/.orvel/node.key", fs::copy_options::overwrite_existing);
  ::chmod((copy + "/.orvel/node.key").c_str(), 0600);

  ServingNode served(serve_copy, dir.path());
  ASSERT_NE(served.port(), 0) << served.err();
  EXPECT_EQ(look_at(served), before);
  EXPECT_EQ(verify_log(copy), head_line);

  // The served copy continues the same chain.
  commit("three");
  ProgramResult pushed = git(work, {"push", "-q", base_url(served) + "team/site.git", "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const std::vector<std::string> copied = lines_of(read_file(copy + "/.orvel/ops.jsonl"));
  const std::vector<std::string> kept = lines_of(read_file(original + "/.orvel/ops.jsonl"));
  // The push adds its own op and the ref-state attestation after it.
  ASSERT_EQ(copied.size(), kept.size() + 2);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), copied.begin()));
  EXPECT_EQ(verify_log(copy).rfind("verified " + std::to_string(copied.size()) + " op-log records through ", 0),
            0u);
}

}  // namespace
}  // namespace orvel
