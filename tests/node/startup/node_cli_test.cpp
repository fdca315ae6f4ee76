// orvel-node as a new user runs it: the built binary with command lines that
// are wrong in each way the start-up checks before it binds a port. Every
// refusal is one line on standard error, exit status 1, nothing on standard
// output, and nothing created in the working directory.
#include <gtest/gtest.h>

#include <filesystem>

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
      {{"r", "8417", "--auth-file", missing}, "orvel-node: --auth-file " + missing + ": no such file\n"},
      {{"r", "8417", "--auth-file", files.file("auth-no-colon")},
       "orvel-node: --auth-file " + files.file("auth-no-colon") + ":1: this line does not read; a line is `user:token`\n"},
      {{"r", "8417", "--auth-file", files.file("auth-empty-token")},
       "orvel-node: --auth-file " + files.file("auth-empty-token") +
           ":1: auth file gives alice an empty token, which would let anybody sign in as alice; give every user a "
           "token; a line is `user:token`\n"},
      // A value option as the last argument, a bad number, a pairing rule.
      {{"r", "8417", "--passkeys", "--acl-file"}, "orvel-node: --acl-file needs a value\n"},
      {{"r", "8417", "--auth-file", auth, "--site-repo"}, "orvel-node: --site-repo needs a value\n"},
      {{"r", "8417", "--batch-limit", "0"}, "orvel-node: --batch-limit needs a positive integer (operations per batch)\n"},
      {{"r", "8417", "--api-body-limit", "-1"},
       "orvel-node: --api-body-limit needs a positive integer of at most 67108864 (bytes per API request; a larger op would not fit in a line of the op log)\n"},
      {{"r", "8417", "--review-retention", "ten"}, "orvel-node: --review-retention needs a non-negative integer\n"},
      {{"r", "8417", "--reviewer-conflict-graph", "g"},
       "orvel-node: --reviewer-conflict-graph and --reviewer-conflict-distance must be given together\n"},
      {{"r", "8417", "--newcomer-audit", "a"},
       "orvel-node: --newcomer-audit and --newcomer-adjudications must be given together\n"},
      {{"r", "8417", "--review-lapse-after-secs", "60"},
       "orvel-node: --review-lapse-after-secs needs --review-retention\n"},
      {{"r", "8417", "--tls-cert", "c.pem"}, "orvel-node: --tls-cert and --tls-key must be given together\n"},
      {{"r", "8417", "--tls-cert", missing, "--tls-key", missing},
       "orvel-node: --tls-cert " + missing + ": no such file\n"},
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
      // The rules of later steps are checked before anything is bound or created too.
      {{"r", "0", "--acl-file", "a", "--passkeys"},
       "orvel-node: --acl-file needs --auth-file: authorization is per authenticated user\n"},
      {{"r", "0", "--auth-file", auth, "--rate-limit-api", "x"},
       "auth enabled (1 users)\norvel-node: --rate-limit-api needs a positive integer (requests per minute)\n"},
      {{"r", "0", "--keys-file", missing, "--quota-workspaces", "2"},
       "orvel-node: --quota-push-bytes/--quota-workspaces need --auth-file: the quota is per user\n"},
      {{"r", "0", "--keys-file", missing, "--require-review"},
       "orvel-node: review assignment policy needs --reviewers-file\n"},
      {{"r", "0", "--site-repo", "acme"},
       "orvel-node: --site-repo: not a repository this node can present: acme; name it owner/name, as its pages are "
       "addressed\n"},
      {{"r", "0", "--create", "demo/../x.git"},
       "orvel-node: --create demo/../x.git: not a repository name; use owner/name.git, each part not beginning "
       "with \".\", without \"..\", \"@\" or \"*\"\n"},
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

// Nothing on the command line is silently ignored: an argument the node does
// not understand, a port that is no port, and an option that would have no
// effect in the mode the node is started in each stop the start with a line
// naming the argument (and what it needs), before anything is created. The
// files each case names exist, so the named argument is the only fault.
TEST(NodeCli, EveryArgumentItDoesNotUnderstandStopsTheStartByName) {
  ScratchDir files;
  write_file(files.file("auth"), "alice:s3cret\n");
  write_file(files.file("keys"), "");
  write_file(files.file("acl"), "alice * write\n");
  write_file(files.file("pool"), "");
  write_file(files.file("protected"), "team/site.git refs/heads/main\n");
  const std::string auth = files.file("auth"), keys = files.file("keys"), acl = files.file("acl");
  const std::string journal = files.file("lag.jsonl");
  const std::string port = ": give a number from 0 to 65535 (0 lets the system choose)";
  const std::string no_log = " needs --keys-file: a node without the op log would start without it";
  struct Case {
    Args args;
    std::string line;  // the last line of standard error, after "orvel-node: "
  };
  const Case cases[] = {
      // Unknown and misspelt options, and words where an option belongs.
      {{"r", "0", "--keys-fiel", keys},
       "unknown option `--keys-fiel` (did you mean --keys-file?); orvel-node --help lists every option"},
      {{"r", "0", "--keys-file", keys, "--bogus"}, "unknown option `--bogus`; orvel-node --help lists every option"},
      {{"r", "0", "--auth-file", auth, "--require-reveiw"},
       "unknown option `--require-reveiw` (did you mean --require-review?); orvel-node --help lists every option"},
      {{"r", "0", "extra"}, "unexpected argument `extra`: only the repository root and the port come before the options"},
      {{"r", "0", "--passkeys", "on"}, "unexpected argument `on`: --passkeys takes no value"},
      {{"r", "0", "--verify-log", "ops.jsonl"},
       "`--verify-log` is a mode of its own, not an option: it comes first, as in orvel-node --verify-log <op-log>"},
      {{"r", "0", "--bind"}, "--bind needs a value"},
      {{"r", "0", "--create"}, "--create needs a value"},
      {{"r", "0", "--auth-file", auth, "--acl-file", acl, "--acl-file", "other.acl"},
       "--acl-file is given twice; give each option once"},
      // Ports that are no port.
      {{"r", "notaport"}, "`notaport` is not a port" + port},
      {{"r", "99999", "--keys-file", keys}, "`99999` is not a port" + port},
      {{"r", "65536"}, "`65536` is not a port" + port},
      {{"r", "-1"}, "`-1` is not a port" + port},
      {{"r", "+80"}, "`+80` is not a port" + port},
      {{"r", ""}, "the port argument is empty" + port},
      // Options with no effect without a keys file: the protection asked for would be missing.
      {{"r", "0", "--protected-refs", files.file("protected"), "--require-review"}, "--protected-refs" + no_log},
      {{"r", "0", "--auth-file", auth, "--require-review"}, "--require-review" + no_log},
      {{"r", "0", "--reviewers-file", files.file("pool"), "--require-assignment"}, "--reviewers-file" + no_log},
      {{"r", "0", "--require-assignment"}, "--require-assignment" + no_log},
      {{"r", "0", "--journal", journal}, "--journal" + no_log},
      {{"r", "0", "--ci-command", files.file("ci.json"), "--queue-tree", files.file("queue")}, "--ci-command" + no_log},
      {{"r", "0", "--review-adjudications", files.file("reviews.jsonl")}, "--review-adjudications" + no_log},
      {{"r", "0", "--newcomer-audit", files.file("a"), "--newcomer-adjudications", files.file("b")},
       "newcomer instrumentation needs --keys-file"},
      {{"r", "0", "--read-only-browser"}, "--read-only-browser" + no_log},
      {{"r", "0", "--batch-limit", "5"}, "--batch-limit" + no_log},
      {{"r", "0", "--push-ref-limit", "5"}, "--push-ref-limit" + no_log},
      {{"r", "0", "--auth-file", auth, "--quota-workspaces", "2"}, "--quota-workspaces" + no_log},
      // Options with no effect without another option.
      {{"r", "0", "--ssh-shim", "/usr/lib/orvel/orvel-ssh"},
       "--ssh-shim needs --ssh-authorized-keys: the program is named only in the key lines it writes"},
      {{"r", "0", "--auth-file", auth, "--request-log-max-bytes", "4096"},
       "--request-log-max-bytes needs --request-log"},
      {{"r", "0", "--keys-file", keys, "--invite-binds-keys"},
       "--invite-binds-keys needs --accounts-file: only a redeemed invite binds a key"},
      // A repository name the node would make and never serve.
      {{"r", "0", "--create", "o/plain"}, "--create o/plain: a repository name ends in .git; name it o/plain.git"},
      {{"r", "0", "--keys-file", keys, "--create", "o/site.git", "--create", "o/plain"},
       "--create o/plain: a repository name ends in .git; name it o/plain.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScratchDir cwd;
    NodeRun r = run_node_binary(c.args, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("orvel-node: " + c.line + "\n")) << r.err;
    EXPECT_EQ(r.err.find("serving"), std::string::npos);
    EXPECT_TRUE(cwd.names().empty());  // no root, no .orvel, no key, no log, no repository
    EXPECT_FALSE(std::filesystem::exists(journal));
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

// Each file an option names that the node cannot use is refused by the
// option and the path, before the node creates anything. The companions each
// case needs (a keys file, credentials, ...) are real files, so the named one
// is the only fault.
TEST(NodeCli, AFileAnOptionNamesIsRefusedByOptionAndPathAndNothingIsCreated) {
  ScratchDir files;
  write_file(files.file("auth"), "alice:s3cret\n");
  write_file(files.file("keys"), "");
  write_file(files.file("reviewers"), "");
  write_file(files.file("acl"), "alice * read\n");
  std::filesystem::create_directory(files.file("dir"));
  const std::string missing = files.file("missing");
  const std::string dir = files.file("dir");
  const Args keys = {"--keys-file", files.file("keys")};
  const Args auth = {"--auth-file", files.file("auth")};
  const Args reviewers = {"--reviewers-file", files.file("reviewers")};

  struct Case {
    Args options;
    std::string option;  // the option the message names
    std::string path;
    std::string what;
  };
  auto with = [](std::initializer_list<Args> parts) {
    Args all;
    for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::string no_such = "no such file";
  const std::string not_regular = "not a regular file; name the file itself";
  const Case cases[] = {
      {{"--keys-file", missing}, "--keys-file", missing, no_such},
      {{"--keys-file", dir}, "--keys-file", dir, not_regular},
      {with({auth, {"--acl-file", missing}}), "--acl-file", missing, no_such},
      {with({auth, {"--acl-file", dir}}), "--acl-file", dir, not_regular},
      {with({auth, {"--acl-file", files.file("acl"), "--accounts-file", dir}}), "--accounts-file", dir, not_regular},
      {with({auth, {"--request-log", dir}}), "--request-log", dir, not_regular},
      {{"--ssh-handoff", dir}, "--ssh-handoff", dir, not_regular},
      {with({keys, {"--hooks-file", missing}}), "--hooks-file", missing, no_such},
      {with({keys, {"--journal", dir}}), "--journal", dir, not_regular},
      {with({keys, {"--reviewers-file", missing}}), "--reviewers-file", missing, no_such},
      {with({keys, reviewers, {"--protected-refs", missing}}), "--protected-refs", missing, no_such},
      {with({keys, reviewers, {"--reviewer-conflict-graph", missing, "--reviewer-conflict-distance", "2"}}),
       "--reviewer-conflict-graph", missing, no_such},
      {with({keys, {"--review-adjudications", dir}}), "--review-adjudications", dir, not_regular},
      {with({keys, {"--newcomer-audit", dir, "--newcomer-adjudications", files.file("adj")}}), "--newcomer-audit", dir,
       not_regular},
      {with({keys, {"--ci-command", missing, "--queue-tree", files.file("queue")}}), "--ci-command", missing, no_such},
      {{"--tls-cert", files.file("auth"), "--tls-key", dir}, "--tls-key", dir, not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.path);
    ScratchDir cwd;
    Args args = {"r", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    NodeRun r = run_node_binary(args, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string line = "orvel-node: " + c.option + " " + c.path + ": " + c.what + "\n";
    EXPECT_TRUE(r.err.ends_with(line)) << r.err;
    EXPECT_TRUE(cwd.names().empty());
    EXPECT_FALSE(std::filesystem::exists(files.file("adj")));
  }
}

// A start that fails after the bind, on the content of a file, takes away
// what it made: a fresh root is gone, and in
// a root that was there before no data directory is left.
TEST(NodeCli, AStartThatFailsAfterTheBindLeavesNothingBehind) {
  ScratchDir files;
  write_file(files.file("auth"), "alice:s3cret\nbob:t\n");
  write_file(files.file("keys"), "");
  write_file(files.file("bad-keys"), "not a key\n");
  write_file(files.file("bad-acl"), "alice acme/site fly\n");
  const std::string journal = files.file("lag-events.jsonl");
  const std::string request_log = files.file("requests.jsonl");
  struct Case {
    Args options;
    std::string says;  // the end of standard error
  };
  const Case cases[] = {
      // A platform node that made its identity and log before the ACL turned out unusable.
      {{"--keys-file", files.file("keys"), "--journal", journal, "--auth-file", files.file("auth"), "--acl-file",
        files.file("bad-acl"), "--request-log", request_log},
       "fly"},
      {{"--keys-file", files.file("bad-keys")}, "bad-keys:1: this line does not read"},
  };
  for (const Case& c : cases) {
    for (bool root_exists : {false, true}) {
      SCOPED_TRACE(c.says + (root_exists ? " (root there before)" : " (fresh root)"));
      ScratchDir cwd;
      if (root_exists) std::filesystem::create_directory(cwd.file("r"));
      Args args = {"r", "0"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      NodeRun r = run_node_binary(args, cwd.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(cwd.names(), root_exists ? std::vector<std::string>{"r"} : std::vector<std::string>{});
      EXPECT_FALSE(std::filesystem::exists(cwd.file("r/.orvel")));
      EXPECT_FALSE(std::filesystem::exists(journal));
      EXPECT_FALSE(std::filesystem::exists(request_log));
    }
  }
}

}  // namespace
}  // namespace orvel
