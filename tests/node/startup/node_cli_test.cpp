// orvel-node as a new user runs it: the built binary with command lines that
// are wrong in each way the start-up checks before it binds a port. Every
// refusal is one line on standard error, exit status 1, nothing on standard
// output, and nothing created in the working directory.
#include <gtest/gtest.h>

#include "support/node_process.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using Args = std::vector<std::string>;
using testing::NodeRun;
using testing::run_node_binary;
using testing::ScratchDir;
using testing::write_file;

TEST(NodeCli, BadCommandLinesAreRefusedWithTheirText) {
  ScratchDir files;
  write_file(files.file("auth"), "alice:s3cret\n");
  write_file(files.file("auth-no-colon"), "alice s3cret\n");
  write_file(files.file("auth-empty-token"), "alice:\n");
  const std::string auth = files.file("auth");
  const std::string missing = files.file("missing");

  struct Case {
    Args args;
    std::string err;  // the whole of standard error
  };
  const Case cases[] = {
      // Offline modes with the wrong argument count: usage texts are bare.
      {{"--verify-log"}, "orvel-node: --verify-log needs an op-log path\n"},
      {{"--verify-log", "a", "b"}, "usage: orvel-node --verify-log <op-log>\n"},
      {{"--export", "root"}, "usage: orvel-node --export <repo-root> <export-dir>\n"},
      {{"--import", "a", "b", "c"}, "usage: orvel-node --import <export-dir> <repo-root>\n"},
      {{"--verify-export"}, "usage: orvel-node --verify-export <export-dir>\n"},
      {{"--verify-log", "ops\xff.jsonl"}, "orvel-node: argument 2 is not valid UTF-8\n"},
      // The auth file.
      {{"r", "8417", "--auth-file"}, "orvel-node: --auth-file needs a path\n"},
      {{"r", "8417", "--auth-file", missing}, "orvel-node: No such file or directory (os error 2)\n"},
      {{"r", "8417", "--auth-file", files.file("auth-no-colon")}, "orvel-node: auth file lines must be user:token\n"},
      {{"r", "8417", "--auth-file", files.file("auth-empty-token")},
       "orvel-node: auth file gives alice an empty token, which would let anybody sign in as alice; give every user "
       "a token\n"},
      // A value option as the last argument, a bad number, a pairing rule.
      {{"r", "8417", "--passkeys", "--acl-file"}, "orvel-node: --acl-file needs a value\n"},
      {{"r", "8417", "--auth-file", auth, "--site-repo"}, "auth enabled (1 users)\norvel-node: --site-repo needs a value\n"},
      {{"r", "8417", "--batch-limit", "0"}, "orvel-node: --batch-limit needs a positive integer (operations per batch)\n"},
      {{"r", "8417", "--api-body-limit", "-1"},
       "orvel-node: --api-body-limit needs a positive integer (bytes per API request)\n"},
      {{"r", "8417", "--review-retention", "ten"}, "orvel-node: --review-retention needs a non-negative integer\n"},
      {{"r", "8417", "--reviewer-conflict-graph", "g"},
       "orvel-node: --reviewer-conflict-graph and --reviewer-conflict-distance must be given together\n"},
      {{"r", "8417", "--newcomer-audit", "a"},
       "orvel-node: --newcomer-audit and --newcomer-adjudications must be given together\n"},
      {{"r", "8417", "--review-lapse-after-secs", "60"},
       "orvel-node: --review-lapse-after-secs needs --review-retention\n"},
      {{"r", "8417", "--tls-cert", "c.pem"}, "orvel-node: --tls-cert and --tls-key must be given together\n"},
      {{"r", "8417", "--tls-cert", missing, "--tls-key", missing}, "orvel-node: No such file or directory (os error 2)\n"},
      {{"r", "8417", "--newcomer-audit", "a", "--newcomer-adjudications", "b"},
       "orvel-node: newcomer instrumentation needs --keys-file\n"},
      // Options that mean something only with a keys file are refused before the port is bound.
      {{"r", "0", "--batch-limit", "+5", "--api-body-limit", "77", "--require-scope"},
       "orvel-node: --require-scope needs --keys-file\n"},
      {{"r", "0", "--review-retention", "3"}, "orvel-node: --review-retention needs --keys-file\n"},
      {{"r", "0", "--hooks-file", "hooks"}, "orvel-node: --hooks-file needs --keys-file\n"},
      {{"r", "0", "--site-repo", "acme/site", "--hooks-file", "hooks"}, "orvel-node: --hooks-file needs --keys-file\n"},
      // An option in the root or port position is refused by name, before anything is created.
      {{"r", "--keys-file", "k"},
       "orvel-node: `--keys-file` is not a repository root or a port; options come after them: orvel-node [root] "
       "[port] [options]\n"},
      {{"--passkeys"},
       "orvel-node: `--passkeys` is not a repository root or a port; options come after them: orvel-node [root] "
       "[port] [options]\n"},
      {{"r", "0", "--bind", "0.0.0.0"}, "orvel-node: refusing non-loopback bind without TLS\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ScratchDir cwd;
    NodeRun r = run_node_binary(c.args, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(cwd.names().empty());
  }
}

TEST(NodeCli, HelpPrintsTheUsageAndCreatesNothing) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"r", "0", "--keys-file", "k", "--help"}}) {
    SCOPED_TRACE(args.back());
    ScratchDir cwd;
    NodeRun r = run_node_binary(args, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("usage: orvel-node [root] [port] [options]\n")) << r.out;
    EXPECT_NE(r.out.find("\n  --keys-file <file> "), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(cwd.names().empty());
  }
}

// Command lines that pass every check before the bind: the server binds (the
// root is created, the limit lines printed) and a rule of a later step, or the
// server construction itself, ends the start-up.
TEST(NodeCli, GoodCommandLinesReachTheServingStartUp) {
  ScratchDir files;
  write_file(files.file("auth"), "alice:s3cret\nbob:t\n");
  write_file(files.file("cert.pem"), "-----BEGIN CERTIFICATE-----\n");
  write_file(files.file("key.pem"), "-----BEGIN PRIVATE KEY-----\n");
  const std::string bound =
      "limits: 1048576 API body bytes, 256 operations per batch\nreadiness: at least 1073741824 free storage bytes\n";
  struct Case {
    Args args;
    std::string err;
    bool root_created;
  };
  const Case cases[] = {
      // Only the first occurrence counts; the ACL rule is checked after the bind.
      {{"r", "0", "--acl-file", "a", "--acl-file"},
       bound + "orvel-node: --acl-file needs --auth-file: authorization is per authenticated user\n", true},
      // TLS material that holds no certificate fails the server construction after the root exists.
      {{"r", "0", "--auth-file", files.file("auth"), "--tls-cert", files.file("cert.pem"), "--tls-key",
        files.file("key.pem"), "--review-retention", "5", "--review-lapse-after-secs", "0", "--keys-file", "k",
        "--newcomer-audit", "a", "--newcomer-adjudications", "b", "--rate-limit-api", "x"},
       "auth enabled (2 users)\norvel-node: Couldn't extract certificate chain from config.\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ScratchDir cwd;
    NodeRun r = run_node_binary(c.args, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(cwd.names(), c.root_created ? std::vector<std::string>{"r"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvel
