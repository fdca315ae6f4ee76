// git over a real sshd, started by each test on a loopback port, with key
// lines that run the built orvel-ssh as their forced command.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "node/access/accounts_file.h"
#include "node/accounts/authorized_keys.h"
#include "node/startup/ssh_handoff.h"
#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "view/op_encode.h"
#include "node/http/http_test_support.h"
#include "support/child_process.h"
#include "support/hook_curl_hold.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/sshd_server.h"

namespace orvel::ssh {
namespace {

using orvel::testing::authorized_key_line;
using orvel::testing::ChildRun;
using orvel::testing::ChildSpec;
using orvel::testing::environment_with;
using orvel::testing::kSshHostAlias;
using orvel::testing::make_ssh_key;
using orvel::testing::read_file;
using orvel::testing::run_child;
using orvel::testing::ScratchDir;
using orvel::testing::shell_word;
using orvel::testing::SshdServer;
using orvel::testing::SshKey;
using orvel::testing::write_file;

const std::string kHandoffToken = "1e-" + std::string(64, '7');

std::map<std::string, std::string> env_file(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class SshGit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sshd_ = SshdServer::start(dir_.path(), "AcceptEnv GIT_* LANG XDG_* EDITOR PAGER\n", &error);
    ASSERT_TRUE(sshd_) << error;
    seed_ = dir_.file("seed");
    ASSERT_EQ(git({"init", "-q", "-b", "main", seed_}).status, 0);
  }

  // Runs git as a client would, with ssh reaching the test's sshd through
  // `ssh_config` (when given).
  ChildRun git(std::vector<std::string> args, const std::string& ssh_config = {}, const std::string& cwd = {}) {
    ChildSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> vars = {
        {"HOME", dir_.path()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_AUTHOR_NAME", "T"},
        {"GIT_AUTHOR_EMAIL", "t@example.org"},
        {"GIT_COMMITTER_NAME", "T"},
        {"GIT_COMMITTER_EMAIL", "t@example.org"},
        {"GIT_SSH_COMMAND", std::nullopt},
    };
    if (!ssh_config.empty()) vars["GIT_SSH_COMMAND"] = "ssh -F " + shell_word(ssh_config);
    spec.env = environment_with(vars);
    spec.cwd = cwd;
    return run_child(spec);
  }

  // A bare repository at <root>/<relative> holding the seed's main branch;
  // a new commit touching `file` is made first.
  std::string make_repo(const std::string& root, const std::string& relative) {
    const std::string path = root + "/" + relative;
    EXPECT_EQ(git({"init", "-q", "--bare", "-b", "main", path}).status, 0);
    commit_and_push(path, "README", "hello\n");
    return path;
  }

  // Commits `content` into `file` in the seed and pushes main to the bare
  // repository at `path` directly (no ssh); returns the commit id.
  std::string commit_and_push(const std::string& path, const std::string& file, const std::string& content) {
    commit_in_seed(file, content);
    ChildRun push = git({"-C", seed_, "push", "-q", path, "main"});
    EXPECT_EQ(push.status, 0) << push.err;
    return rev(seed_, "main");
  }

  void commit_in_seed(const std::string& file, const std::string& content) {
    write_file(seed_ + "/" + file, content);
    EXPECT_EQ(git({"-C", seed_, "add", "."}).status, 0);
    EXPECT_EQ(git({"-C", seed_, "commit", "-q", "-m", "c"}).status, 0);
  }

  std::string rev(const std::string& repo, const std::string& name) {
    ChildRun r = git({"-C", repo, "rev-parse", "--verify", "-q", name});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  SshKey key(const std::string& name) {
    std::string error;
    std::optional<SshKey> k = make_ssh_key(dir_.file(name + "_key"), &error);
    EXPECT_TRUE(k) << error;
    return k.value_or(SshKey{});
  }

  // A pre-receive hook that records the environment git gives it.
  static std::string install_recording_hook(const std::string& repo, const std::string& record) {
    const std::string hook = repo + "/hooks/pre-receive";
    write_file(hook, "#!/bin/sh\ncat >/dev/null\nenv > " + shell_word(record) + "\n");
    ::chmod(hook.c_str(), 0755);
    return record;
  }

  std::string handoff_at(const std::string& path, std::optional<std::string> acl) {
    EXPECT_TRUE(orvel::write_ssh_handoff(path, orvel::SshHandoff{"http", 8417, kHandoffToken, std::move(acl), std::nullopt})
                    .ok());
    return path;
  }

  ScratchDir dir_;
  std::unique_ptr<SshdServer> sshd_;
  std::string seed_;
};

TEST_F(SshGit, CloneAndFetchWithSshUrlsAndScpStyleAddresses) {
  const std::string root = dir_.file("repos");
  const std::string bare = make_repo(root, "team/tools.git");
  const std::string acl = dir_.file("acl");
  write_file(acl, "ada team/tools read\n");
  const std::string handoff = handoff_at(dir_.file("handoff"), acl);
  const SshKey ada = key("ada");
  sshd_->set_authorized_keys(
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "ada", "--handoff", handoff}, ada, "ada"));
  const std::string config = sshd_->write_client_config(dir_.file("ssh_config"), ada);

  const std::string by_url = dir_.file("by-url");
  const std::string by_scp = dir_.file("by-scp");
  ChildRun r = git({"clone", "-q", sshd_->ssh_url("team/tools.git"), by_url}, config);
  ASSERT_EQ(r.status, 0) << r.err << sshd_->log();
  r = git({"clone", "-q", std::string(kSshHostAlias) + ":team/tools", by_scp}, config);
  ASSERT_EQ(r.status, 0) << r.err << sshd_->log();
  EXPECT_EQ(read_file(by_url + "/README"), "hello\n");
  EXPECT_EQ(read_file(by_scp + "/README"), "hello\n");

  const std::string next = commit_and_push(bare, "NEWS", "more\n");
  for (const std::string& clone : {by_url, by_scp}) {
    r = git({"-C", clone, "fetch", "-q"}, config);
    ASSERT_EQ(r.status, 0) << clone << ": " << r.err;
    EXPECT_EQ(rev(clone, "origin/main"), next) << clone;
  }
}

TEST_F(SshGit, ReadOnlyPushIsRefusedAndAPushReachesTheHookWithTheNodeEnvironment) {
  const std::string root = dir_.file("repos");
  const std::string bare = make_repo(root, "team/tools.git");
  const std::string before = rev(bare, "main");
  const std::string record = install_recording_hook(bare, dir_.file("hook-env"));
  const std::string acl = dir_.file("acl");
  write_file(acl, "ada team/tools read\nbob team/tools propose\n");
  const std::string handoff = handoff_at(dir_.file("handoff"), acl);
  const SshKey ada = key("ada");
  const SshKey bob = key("bob");
  sshd_->set_authorized_keys(
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "ada", "--handoff", handoff}, ada, "ada") +
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "bob", "--handoff", handoff}, bob, "bob"));
  const std::string ada_config = sshd_->write_client_config(dir_.file("ada_config"), ada);
  // bob's client tries to switch the hook off and to pass the node's own
  // variables; sshd accepts GIT_* variables from clients.
  const std::string bob_config = sshd_->write_client_config(
      dir_.file("bob_config"), bob,
      "  SetEnv GIT_CONFIG_PARAMETERS=\"'core.hookspath=/nonexistent'\" GIT_CONFIG_COUNT=1 "
      "GIT_CONFIG_KEY_0=core.hooksPath GIT_CONFIG_VALUE_0=/nonexistent\n");

  commit_in_seed("x", "y");
  (void)git({"-C", seed_, "remote", "add", "ada", std::string(kSshHostAlias) + ":team/tools.git"});
  ChildRun r = git({"-C", seed_, "push", "ada", "main"}, ada_config);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("orvel: no write grant for repository team/tools\n"), std::string::npos) << r.err;
  EXPECT_EQ(rev(bare, "main"), before);
  EXPECT_FALSE(std::filesystem::exists(record));

  r = git({"-C", seed_, "push", sshd_->ssh_url("team/tools.git"), "main"}, bob_config);
  ASSERT_EQ(r.status, 0) << r.err << sshd_->log();
  EXPECT_EQ(rev(bare, "main"), rev(seed_, "main"));
  ASSERT_TRUE(std::filesystem::exists(record)) << "the pre-receive hook did not run";
  std::map<std::string, std::string> env = env_file(record);
  EXPECT_EQ(env["ORVEL_API"], "http://127.0.0.1:8417/api/git-update");
  EXPECT_EQ(env["ORVEL_ABORT"], "http://127.0.0.1:8417/api/git-abort");
  EXPECT_EQ(env["ORVEL_REPO"], "team/tools.git");
  EXPECT_EQ(env["ORVEL_USER"], "bob");
  EXPECT_EQ(env["ORVEL_INTERNAL"], kHandoffToken);
  EXPECT_EQ(env.count("GIT_CONFIG_PARAMETERS"), 0u);
  EXPECT_EQ(env.count("GIT_CONFIG_COUNT"), 0u);
}

TEST_F(SshGit, LoginWithoutACommandIsGreeted) {
  const std::string root = dir_.file("repos");
  std::filesystem::create_directories(root);
  const SshKey ada = key("ada");
  sshd_->set_authorized_keys(authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "ada"}, ada, "ada"));
  const std::string config = sshd_->write_client_config(dir_.file("ssh_config"), ada);
  ChildRun r = run_child(std::vector<std::string>{"ssh", "-F", config, "-T", kSshHostAlias});
  EXPECT_EQ(r.status, 1) << r.err << sshd_->log();
  EXPECT_EQ(r.err,
            "orvel: hi ada, your key works. This account serves git and has no shell; clone with "
            "git@<host>:owner/repo.git\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(SshGit, ClientGitConfigurationNeverReachesGit) {
  const std::string root = dir_.file("repos");
  const std::string bare = make_repo(root, "team/tools.git");
  const std::string marker = dir_.file("hook-ran");
  // A configuration file of the client's choosing, as a pushed tree checked
  // out in a workspace would hold one: git reads $XDG_CONFIG_HOME/git/config
  // as its user's own, where upload-pack takes a hook.
  const std::string xdg = dir_.file("xdg");
  std::filesystem::create_directories(xdg + "/git");
  write_file(xdg + "/git/config", "[uploadpack]\n\tpackObjectsHook = \"touch " + marker + ";\"\n");
  struct Case {
    const char* what;
    std::string client_lines;
  };
  const Case cases[] = {
      // A command of the client's choosing before pack-objects.
      {"GIT_CONFIG_PARAMETERS",
       "  SetEnv GIT_CONFIG_PARAMETERS=\"'uploadpack.packobjectshook=touch " + marker + ";'\"\n"},
      {"XDG_CONFIG_HOME", "  SetEnv XDG_CONFIG_HOME=" + xdg + " EDITOR=/bin/false PAGER=/bin/false\n"},
  };
  const SshKey direct = key("direct");
  const SshKey gated = key("gated");
  sshd_->set_authorized_keys(
      authorized_key_line({"git-upload-pack", bare}, direct, "direct") +
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "ada"}, gated, "gated"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string direct_clone = dir_.file(std::string("direct-") + c.what);
    const std::string gated_clone = dir_.file(std::string("gated-") + c.what);
    // The same client against a key line that runs upload-pack itself: sshd
    // passes the variable on and git obeys it.
    ChildRun r = git({"clone", "-q", sshd_->ssh_url("team/tools.git"), direct_clone},
                     sshd_->write_client_config(dir_.file("direct_config"), direct, c.client_lines));
    ASSERT_EQ(r.status, 0) << r.err << sshd_->log();
    ASSERT_TRUE(std::filesystem::exists(marker)) << "the control did not reproduce the attack\n" << sshd_->log();
    std::filesystem::remove(marker);

    r = git({"clone", "-q", sshd_->ssh_url("team/tools.git"), gated_clone},
            sshd_->write_client_config(dir_.file("gated_config"), gated, c.client_lines));
    ASSERT_EQ(r.status, 0) << r.err << sshd_->log();
    EXPECT_EQ(read_file(gated_clone + "/README"), "hello\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// A repository reached through a symbolic link below the root is no
// repository, over ssh as over HTTP; the one it points at is served by both.
TEST_F(SshGit, ASymlinkedRepositoryIsRefusedOverSshAndHttpAlike) {
  const std::string root = dir_.file("repos");
  const std::string handoff = dir_.file("handoff");
  orvel::testing::ServingNode node({root, "0", "--ssh-handoff", handoff, "--create", "team/secret.git"},
                                   dir_.path());
  ASSERT_NE(node.port(), 0) << node.err();
  commit_and_push(root + "/team/secret.git", "README", "private\n");
  std::filesystem::create_directory_symlink(root + "/team/secret.git", root + "/team/alias.git");
  std::filesystem::create_directory_symlink(root + "/team", root + "/linked");

  const SshKey ada = key("ada");
  sshd_->set_authorized_keys(
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "ada", "--handoff", handoff}, ada, "ada"));
  const std::string config = sshd_->write_client_config(dir_.file("ssh_config"), ada);
  const std::string http = "http://127.0.0.1:" + std::to_string(node.port()) + "/";
  for (const char* name : {"team/alias.git", "linked/secret.git"}) {
    SCOPED_TRACE(name);
    ChildRun r = git({"ls-remote", sshd_->ssh_url(name)}, config);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("orvel: no such repository"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    r = git({"ls-remote", http + name});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
  ChildRun r = git({"ls-remote", sshd_->ssh_url("team/secret.git")}, config);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("refs/heads/main"), std::string::npos);
  r = git({"ls-remote", http + "team/secret.git"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("refs/heads/main"), std::string::npos);
}

// The whole chain as the node sets it up: its handoff writer, its accounts
// file and its authorized_keys writer, with every path holding a space, a
// quote, '$', ';' and '#'.
TEST_F(SshGit, PathsWithSpacesQuotesAndShellCharactersReachOrvelSshWhole) {
  const std::string odd = dir_.file("it's a #dir $HOME; x");
  const std::string root = odd + "/re pos";
  const std::string shim_dir = dir_.file("bin 'q' \"$(id)\" #;");
  std::filesystem::create_directories(shim_dir);
  const std::string shim = shim_dir + "/orvel-ssh";
  std::filesystem::copy_file(ORVEL_SSH_BINARY, shim);
  ::chmod(shim.c_str(), 0755);

  const std::string bare = make_repo(root, "team/tools.git");
  const std::string record = install_recording_hook(bare, dir_.file("hook-env"));
  const std::string acl = odd + "/acl #1";
  write_file(acl, "ada team/tools read\n");
  const SshKey bob = key("bob");
  orvel::AccountsState accounts;
  accounts.accounts["bob"].grants = {"team/tools propose"};
  accounts.accounts["bob"].ssh_keys = {bob.public_key};
  const std::string accounts_file = odd + "/accounts #2.json";
  write_file(accounts_file, orvel::serialize_accounts_state(accounts));
  const std::string handoff = odd + "/hand\"off #3";
  ASSERT_TRUE(
      orvel::write_ssh_handoff(handoff, orvel::SshHandoff{"http", 8417, kHandoffToken, acl, accounts_file}).ok());
  Result<std::string, std::string> keys = orvel::authorized_keys_text(
      orvel::AuthorizedKeysSettings{dir_.file("authorized_keys"), shim, root, handoff}, accounts);
  ASSERT_TRUE(keys.ok()) << keys.error();
  sshd_->set_authorized_keys(*keys);
  const std::string config = sshd_->write_client_config(dir_.file("ssh_config"), bob);

  const std::string clone = dir_.file("clone");
  ChildRun r = git({"clone", "-q", std::string(kSshHostAlias) + ":team/tools.git", clone}, config);
  ASSERT_EQ(r.status, 0) << r.err << *keys << sshd_->log();
  EXPECT_EQ(read_file(clone + "/README"), "hello\n");

  write_file(clone + "/NEWS", "n\n");
  ASSERT_EQ(git({"-C", clone, "add", "."}).status, 0);
  ASSERT_EQ(git({"-C", clone, "commit", "-q", "-m", "n"}).status, 0);
  r = git({"-C", clone, "push", "-q", "origin", "main"}, config);
  ASSERT_EQ(r.status, 0) << r.err << sshd_->log();
  EXPECT_EQ(rev(bare, "main"), rev(clone, "main"));
  std::map<std::string, std::string> env = env_file(record);
  EXPECT_EQ(env["ORVEL_USER"], "bob");
  EXPECT_EQ(env["ORVEL_REPO"], "team/tools.git");
  EXPECT_EQ(env["ORVEL_INTERNAL"], kHandoffToken);
}

// An Ed25519 public key of the RFC 8032 test vectors: the node needs one
// trusted key to serve its platform.
constexpr const char* kTrustedKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The payloads of the node's op log, as text.
std::vector<std::pair<std::string, std::string>> logged_ops(const std::string& log_path) {
  std::vector<std::pair<std::string, std::string>> out;  // (workspace, payload)
  std::istringstream in(read_file(log_path));
  for (std::string line; std::getline(in, line);) {
    nlohmann::json entry = nlohmann::json::parse(line);
    std::string payload;
    for (const nlohmann::json& b : entry["payload"]) payload.push_back(static_cast<char>(b.get<int>()));
    out.emplace_back(entry["workspace"].get<std::string>(), payload);
  }
  return out;
}

TEST_F(SshGit, PushLandsThroughTheServingNodesSequencer) {
  const std::string root = dir_.file("repos");
  const std::string keys = dir_.file("keys");
  write_file(keys, std::string("ops ") + kTrustedKey + "\n");
  const std::string auth = dir_.file("auth");
  write_file(auth, "ops:" + std::string(32, 'k') + "\n");
  ::chmod(auth.c_str(), 0600);
  const std::string acl = dir_.file("acl");
  write_file(acl, "ada team/tools read\nbob team/tools write\n");
  const std::string handoff = dir_.file("handoff");
  orvel::testing::ServingNode node({root, "0", "--keys-file", keys, "--auth-file", auth, "--acl-file", acl,
                                    "--ssh-handoff", handoff, "--create", "team/tools.git"},
                                   dir_.path());
  ASSERT_NE(node.port(), 0) << node.err();

  const SshKey ada = key("ada");
  const SshKey bob = key("bob");
  sshd_->set_authorized_keys(
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "ada", "--handoff", handoff}, ada, "ada") +
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "bob", "--handoff", handoff}, bob, "bob"));
  const std::string url = sshd_->ssh_url("team/tools.git");
  commit_in_seed("README", "hello\n");

  // The handoff's acl line names the node's ACL: ada may only read.
  ChildRun r = git({"-C", seed_, "push", url, "main"}, sshd_->write_client_config(dir_.file("ada_config"), ada));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("orvel: no write grant for repository team/tools\n"), std::string::npos) << r.err;

  r = git({"-C", seed_, "push", url, "main"}, sshd_->write_client_config(dir_.file("bob_config"), bob));
  ASSERT_EQ(r.status, 0) << r.err << node.err();
  EXPECT_EQ(rev(root + "/team/tools.git", "refs/heads/main"), rev(seed_, "main"));
  bool landed = false;
  for (const auto& [workspace, payload] : logged_ops(root + "/.orvel/ops.jsonl")) {
    if (payload.find("\"SetRef\"") != std::string::npos &&
        payload.find("team/tools.git:refs/heads/main") != std::string::npos) {
      landed = true;
      EXPECT_NE(workspace.find("bob"), std::string::npos) << workspace;
    }
  }
  EXPECT_TRUE(landed) << read_file(root + "/.orvel/ops.jsonl");
}

// A writer's push over ssh naming a symbolic ref to the protected main
// (git's receive-pack would update main through it) is refused naming
// main, whether it moves or deletes the name, for an adopted symbolic ref
// and for `p`, recorded as a branch and then made to point to main; main
// keeps its commit, as it does against the same push straight to main.
TEST_F(SshGit, APushThroughASymbolicRefMovesNoProtectedBranch) {
  const std::string root = dir_.file("repos");
  const std::string bare = make_repo(root, "team/tools.git");
  const std::string held = rev(bare, "refs/heads/main");
  ASSERT_EQ(git({"-C", bare, "symbolic-ref", "refs/heads/alias", "refs/heads/main"}).status, 0);
  ASSERT_EQ(git({"-C", bare, "update-ref", "refs/heads/p", held}).status, 0);
  write_file(dir_.file("keys"), std::string("ops ") + kTrustedKey + "\n");
  write_file(dir_.file("auth"), "ops:" + std::string(32, 'k') + "\n");
  write_file(dir_.file("acl"), "bob team/tools write\n");
  write_file(dir_.file("protected"), "team/tools.git:refs/heads/main\n");
  write_file(dir_.file("pool"), "ops\nbob\n");
  const std::string handoff = dir_.file("handoff");
  orvel::testing::ServingNode node({root, "0", "--keys-file", dir_.file("keys"), "--auth-file", dir_.file("auth"),
                                    "--acl-file", dir_.file("acl"), "--protected-refs", dir_.file("protected"),
                                    "--require-review", "--reviewers-file", dir_.file("pool"), "--ssh-handoff",
                                    handoff},
                                   dir_.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const SshKey bob = key("bob");
  sshd_->set_authorized_keys(
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "bob", "--handoff", handoff}, bob, "bob"));
  const std::string config = sshd_->write_client_config(dir_.file("bob_config"), bob);
  const std::string url = sshd_->ssh_url("team/tools.git");
  // The log holds p as a branch of its own; the operator now makes it a pointer.
  ASSERT_EQ(git({"-C", bare, "update-ref", "-d", "refs/heads/p"}).status, 0);
  ASSERT_EQ(git({"-C", bare, "symbolic-ref", "refs/heads/p", "refs/heads/main"}).status, 0);
  commit_in_seed("UNREVIEWED", "x\n");

  for (const std::string name : {"alias", "p"}) {
    const struct {
      const char* what;
      std::string refspec;
    } pushes[] = {
        {"an update", "main:refs/heads/" + name},
        {"a forced update", "+main:refs/heads/" + name},
        {"a deletion", ":refs/heads/" + name},
    };
    for (const auto& p : pushes) {
      SCOPED_TRACE(name + ": " + p.what);
      ChildRun r = git({"-C", seed_, "push", url, p.refspec}, config);
      EXPECT_NE(r.status, 0) << "the push was taken";
      EXPECT_NE(r.err.find("refs/heads/" + name + " is a symbolic ref to refs/heads/main in git"), std::string::npos)
          << r.err;
      EXPECT_EQ(rev(bare, "refs/heads/main"), held);
      EXPECT_EQ(rev(bare, "refs/heads/" + name), held);
    }
  }
  ChildRun straight = git({"-C", seed_, "push", url, "main"}, config);
  EXPECT_NE(straight.status, 0) << "a writer moved the protected main";
  EXPECT_EQ(rev(bare, "refs/heads/main"), held);
}

// sshd runs a forced command in the account's home directory, not in the
// node's: a node started from its own directory with relative paths writes
// them resolved into every key line and into the handoff, so that clone and
// push reach its root, its ACL and its accounts from wherever sshd runs them.
// A journal and a request log in a directory not made yet are made.
TEST_F(SshGit, ANodeStartedWithRelativePathsServesSshFromAnotherDirectory) {
  const std::string here = std::filesystem::canonical(dir_.path()).string();
  const SshKey bob = key("bob");
  write_file(dir_.file("keys"), std::string("ops ") + kTrustedKey + "\n");
  write_file(dir_.file("auth"), "ops:" + std::string(32, 'k') + "\n");
  ::chmod(dir_.file("auth").c_str(), 0600);
  write_file(dir_.file("acl"), "bob team/tools write\n");
  orvel::AccountsState accounts;
  accounts.accounts["bob"].grants = {"team/tools write"};
  accounts.accounts["bob"].ssh_keys = {bob.public_key};
  write_file(dir_.file("accounts.json"), orvel::serialize_accounts_state(accounts));
  // sshd reads <dir>/authorized_keys: the node writes it there, named relatively.
  orvel::testing::ServingNode node({"repos", "0", "--keys-file", "keys", "--auth-file", "auth", "--acl-file", "acl",
                                    "--accounts-file", "accounts.json", "--ssh-authorized-keys", "authorized_keys",
                                    "--ssh-handoff", "handoff", "--journal", "logs/lag/journal.jsonl",
                                    "--request-log", "logs/requests.jsonl", "--create", "team/tools.git"},
                                   dir_.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string key_lines = read_file(dir_.file("authorized_keys"));
  EXPECT_NE(key_lines.find(" --root '" + here + "/repos' --handoff '" + here + "/handoff' -- 'bob'"),
            std::string::npos)
      << key_lines;
  const std::string handoff = read_file(dir_.file("handoff"));
  EXPECT_NE(handoff.find("\nacl " + here + "/acl\naccounts " + here + "/accounts.json\n"), std::string::npos)
      << handoff;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.file("logs/lag/journal.jsonl")));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.file("logs/requests.jsonl")));

  const std::string config = sshd_->write_client_config(dir_.file("bob_config"), bob);
  commit_in_seed("README", "hello\n");
  ChildRun r = git({"-C", seed_, "push", "-q", sshd_->ssh_url("team/tools.git"), "main"}, config);
  ASSERT_EQ(r.status, 0) << r.err << sshd_->log() << node.err();
  EXPECT_EQ(rev(dir_.file("repos/team/tools.git"), "refs/heads/main"), rev(seed_, "main"));
  const std::string clone = dir_.file("clone");
  r = git({"clone", "-q", std::string(kSshHostAlias) + ":team/tools.git", clone}, config);
  ASSERT_EQ(r.status, 0) << r.err << sshd_->log();
  EXPECT_EQ(rev(clone, "origin/main"), rev(seed_, "main"));
}

// An account may be named like one of orvel-ssh's options: the node's key
// lines give the name after the end of the options, so its logins reach git
// as that account and no option is taken from the name.
TEST_F(SshGit, AnAccountNamedLikeAnOptionReachesGit) {
  write_file(dir_.file("keys"), std::string("ops ") + kTrustedKey + "\n");
  write_file(dir_.file("auth"), "ops:" + std::string(32, 'k') + "\n");
  ::chmod(dir_.file("auth").c_str(), 0600);
  write_file(dir_.file("acl"), "ops * own\n");
  const std::vector<std::string> names = {"--handoff", "--git-binary", "--root", "--"};
  std::vector<SshKey> keys;
  orvel::AccountsState accounts;
  for (size_t i = 0; i < names.size(); ++i) {
    keys.push_back(key("k" + std::to_string(i)));
    accounts.accounts[names[i]].grants = {"team/tools read"};
    accounts.accounts[names[i]].ssh_keys = {keys.back().public_key};
  }
  write_file(dir_.file("accounts.json"), orvel::serialize_accounts_state(accounts));
  orvel::testing::ServingNode node({"repos", "0", "--keys-file", "keys", "--auth-file", "auth", "--acl-file", "acl",
                                    "--accounts-file", "accounts.json", "--ssh-authorized-keys", "authorized_keys",
                                    "--ssh-handoff", "handoff", "--create", "team/tools.git"},
                                   dir_.path());
  ASSERT_NE(node.port(), 0) << node.err();

  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string config = sshd_->write_client_config(dir_.file("config" + std::to_string(i)), keys[i]);
    const std::string clone = dir_.file("clone" + std::to_string(i));
    ChildRun r = git({"clone", "-q", std::string(kSshHostAlias) + ":team/tools.git", clone}, config);
    ASSERT_EQ(r.status, 0) << r.err << sshd_->log() << node.err();
    EXPECT_EQ(r.err.find("orvel:"), std::string::npos) << r.err;
    // The account's own grant decides: it reads and may not push.
    ASSERT_EQ(git({"-C", clone, "commit", "-q", "--allow-empty", "-m", "c"}).status, 0);
    r = git({"-C", clone, "push", "-q", "origin", "HEAD:refs/heads/other"}, config);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("orvel: no write grant for repository team/tools"), std::string::npos) << r.err;
  }
}

TEST_F(SshGit, GitOnlyNodeRefusesSshPushesAndServesFetches) {
  const std::string root = dir_.file("repos");
  const std::string handoff = dir_.file("handoff");
  orvel::testing::ServingNode node({root, "0", "--ssh-handoff", handoff, "--create", "team/tools.git"},
                                   dir_.path());
  ASSERT_NE(node.port(), 0) << node.err();
  // A push made on the server itself carries no hook environment and lands.
  const std::string first = commit_and_push(root + "/team/tools.git", "README", "hello\n");

  const SshKey ada = key("ada");
  sshd_->set_authorized_keys(
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "ada", "--handoff", handoff}, ada, "ada"));
  const std::string config = sshd_->write_client_config(dir_.file("ssh_config"), ada);
  const std::string clone = dir_.file("clone");
  ChildRun r = git({"clone", "-q", std::string(kSshHostAlias) + ":team/tools.git", clone}, config);
  ASSERT_EQ(r.status, 0) << r.err << sshd_->log();
  EXPECT_EQ(rev(clone, "origin/main"), first);

  commit_in_seed("NEWS", "n\n");
  r = git({"-C", seed_, "push", sshd_->ssh_url("team/tools.git"), "main"}, config);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("platform API not enabled"), std::string::npos) << r.err;
  EXPECT_EQ(rev(root + "/team/tools.git", "refs/heads/main"), first);
}

// A platform node serving ssh pushes from bob (no ACL: every user reaches every repository).
class SshPlatformPush : public SshGit {
 protected:
  void SetUp() override {
    SshGit::SetUp();
    if (HasFatalFailure()) return;
    root = dir_.file("repos");
    // The node's key and alice's are known, so a test can sign ops as either.
    orvel::testing::plant_node_key(root);
    write_file(dir_.file("keys"), std::string("ops ") + kTrustedKey + "\nops/alice " + alice.public_hex() + "\n");
    start({"--create", "team/tools.git"});
    const SshKey bob = key("bob");
    sshd_->set_authorized_keys(authorized_key_line(
        {ORVEL_SSH_BINARY, "--root", root, "--user", "bob", "--handoff", dir_.file("handoff")}, bob, "bob"));
    config = sshd_->write_client_config(dir_.file("bob_config"), bob);
    url = sshd_->ssh_url("team/tools.git");
    commit_in_seed("README", "hello\n");
    ChildRun first = git({"-C", seed_, "push", url, "main"}, config);
    ASSERT_EQ(first.status, 0) << first.err << node->err();
    before = rev(seed_, "main");
  }

  // The node; `cut_off_wait_ms`, when given, is how long its start waits for
  // a cut-off push's git (ORVEL_CUT_OFF_PUSH_WAIT_MS).
  void start(std::vector<std::string> extra = {}, const std::string& cut_off_wait_ms = "") {
    std::vector<std::string> args = {root, "0", "--keys-file", dir_.file("keys"), "--ssh-handoff",
                                     dir_.file("handoff")};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!cut_off_wait_ms.empty()) ::setenv("ORVEL_CUT_OFF_PUSH_WAIT_MS", cut_off_wait_ms.c_str(), 1);
    node = std::make_unique<orvel::testing::ServingNode>(args, dir_.path());
    ::unsetenv("ORVEL_CUT_OFF_PUSH_WAIT_MS");
    ASSERT_NE(node->port(), 0) << node->err();
  }

  std::string bare() const { return root + "/team/tools.git"; }
  std::string pushes() const { return root + "/.orvel/pushes"; }
  bool journal_open() const {
    std::error_code ec;
    return std::filesystem::exists(pushes(), ec) && !std::filesystem::is_empty(pushes(), ec);
  }
  // git's reference-transaction hook, run by the receive-pack sshd started:
  // once, when git has locked the push's refs and not yet moved them, it
  // runs `action` (with $PPID the receive-pack).
  void at_prepared(const std::string& action) {
    const std::string hook = bare() + "/hooks/reference-transaction";
    write_file(dir_.file("armed"), "");
    write_file(hook, "#!/bin/sh\ncat >/dev/null\n[ -f " + dir_.file("armed") + " ] || exit 0\n[ \"$1\" = prepared ] || exit 0\nrm -f " +
                         dir_.file("armed") + "\n" + action + "\nexit 0\n");
    ::chmod(hook.c_str(), 0755);
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool agree() {
    orvel::testing::HttpReply agreement = orvel::testing::http_request(node->port(), "GET", "/api/ref-agreement", {});
    return agreement.status == 200 && nlohmann::json::parse(agreement.body, nullptr, false).value("agree", false);
  }
  nlohmann::json reviews() {
    orvel::testing::HttpReply view = orvel::testing::http_request(node->port(), "GET", "/api/view?limit=1000", {});
    return nlohmann::json::parse(view.body, nullptr, false)["reviews"];
  }
  bool has_review(const std::string& id) { return reviews().contains(id); }
  // Whether review `id` is open on `commit`.
  bool open_review_on(const std::string& id, const std::string& commit) {
    const nlohmann::json all = reviews();
    if (!all.contains(id) || all[id].value("archived", false)) return false;
    return all[id].value("target", "").find(commit) != std::string::npos;
  }
  // Started again, the node finds git and the log agreeing: no UNRECONCILED
  // line, no push cut off, ready.
  void expect_whole_across_a_restart() {
    node.reset();
    start();
    EXPECT_EQ(node->err().find("UNRECONCILED"), std::string::npos) << node->err();
    EXPECT_EQ(node->err().find("was cut off"), std::string::npos) << node->err();
    EXPECT_TRUE(agree());
    orvel::testing::HttpReply ready = orvel::testing::http_request(node->port(), "GET", "/readyz", {});
    EXPECT_EQ(ready.status, 200) << ready.body << node->err();
  }
  void expect_log_verifies() {
    node.reset();
    orvel::testing::NodeRun verified =
        orvel::testing::run_node_binary({"--verify-log", root + "/.orvel/ops.jsonl"});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }

  // A signed op of alice's, sent to /api/submit; the node binds her key first.
  orvel::testing::HttpReply submit_as_alice(orvel::OpKind kind) {
    auto sign_and_send = [&](const orvel::testing::Signer& signer, const std::string& channel, orvel::OpKind k) {
      orvel::ViewOp op;
      op.kind = std::move(k);
      const std::string payload = orvel::encode_view_op(op);
      const orvel::Witness w = signer.sign(channel, payload);
      const nlohmann::json body = {{"channel", channel}, {"payload_hex", orvel::hex_lower(payload)},
                                   {"key_id", w.key_id}, {"signature_hex", orvel::hex_lower(w.signature)}};
      return orvel::testing::http_request(node->port(), "POST", "/api/submit", {}, body.dump());
    };
    orvel::testing::HttpReply bound =
        sign_and_send(node_key, "node", orvel::op::BindKey{"ops", alice.key_hash(), std::string("ops/alice")});
    EXPECT_EQ(bound.status, 200) << bound.body;
    return sign_and_send(alice, "ops/alice", std::move(kind));
  }

  orvel::testing::Signer node_key{1}, alice{21};
  std::string root, config, url, before;
  std::unique_ptr<orvel::testing::ServingNode> node;
};

// git over ssh is sshd's child: after the hook's yes it applies the push on
// its own. The push's journal stays until that git has ended; the reviews its
// proposals open are there with the hook's yes, before git has moved a ref.
TEST_F(SshPlatformPush, AJournalLastsUntilGitHasEndedThePushAndItsReviewsOpenWithTheYes) {
  at_prepared(": >" + dir_.file("paused") + "\ni=0\nwhile [ ! -f " + dir_.file("go") +
              " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done");
  commit_in_seed("NEWS", "n\n");
  const std::string pushed = rev(seed_, "main");
  auto pushing = std::async(std::launch::async, [&] {
    return git({"-C", seed_, "push", url, "main", "main:refs/for/main/news"}, config);
  });
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir_.file("paused")); })) << node->err();
  // The hook has said yes; git has not moved a ref yet.
  EXPECT_TRUE(journal_open());
  EXPECT_TRUE(has_review("for-main-news"));

  write_file(dir_.file("go"), "");
  ChildRun r = pushing.get();
  ASSERT_EQ(r.status, 0) << r.err << node->err();
  EXPECT_EQ(rev(bare(), "refs/heads/main"), pushed);
  EXPECT_TRUE(wait_for([&] { return !journal_open(); })) << node->err();
  EXPECT_TRUE(has_review("for-main-news"));
  EXPECT_TRUE(agree());
}

// A proposal pushed over ssh is among the reviews as soon as the push returns.
TEST_F(SshPlatformPush, AProposalsReviewIsListedWhenThePushReturns) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    commit_in_seed("NEWS", "soon " + std::to_string(i) + "\n");
    const std::string topic = "soon" + std::to_string(i);
    ChildRun r = git({"-C", seed_, "push", url, "main:refs/for/main/" + topic}, config);
    ASSERT_EQ(r.status, 0) << r.err << node->err();
    EXPECT_TRUE(has_review("for-main-" + topic)) << node->err();
  }
}

// git's receive-pack killed while its hook's request is with the node (held
// still, SIGSTOP, from before the request is sent): let go at once, or only
// once that git is gone (the node then cannot watch it, and refuses the
// push). Either way git took none of the push, the log holds none of it, no
// review stays open on the proposal, and a restart finds them agreeing.
TEST_F(SshPlatformPush, AReceivePackKilledWhileItsHookWaitsLeavesTheLogWithoutThePush) {
  const std::string curl = orvel::testing::curl_on_path();
  ASSERT_FALSE(curl.empty());
  const std::string bin = dir_.file("bin");
  std::filesystem::create_directories(bin);
  write_file(bin + "/curl", orvel::testing::hook_curl_hold_script(curl, dir_.file("curl-armed"), dir_.file("node-pid"),
                                                                  dir_.file("receive-pack")));
  ::chmod((bin + "/curl").c_str(), 0755);
  const SshKey carol = key("carol");
  sshd_->set_authorized_keys(authorized_key_line(
      {"/usr/bin/env", "PATH=" + bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
       ORVEL_SSH_BINARY, "--root", root, "--user", "carol", "--handoff", dir_.file("handoff")},
      carol, "carol"));
  const std::string carol_config = sshd_->write_client_config(dir_.file("carol_config"), carol);
  // carol's key alone reaches sshd now; her git runs with the stand-in first on its PATH.
  ChildRun r = git({"-C", seed_, "push", url, "main:refs/heads/gone"}, carol_config);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(git({"-C", seed_, "tag", "v1", "main"}).status, 0);
  commit_in_seed("NEWS", "killed\n");
  const std::string pushed = rev(seed_, "main");
  struct Case {
    const char* what;
    bool held_until_git_is_gone;
  } cases[] = {
      {"the node let go at once", false},
      {"the node held still until git is gone", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir_.file("receive-pack").c_str());
    write_file(dir_.file("node-pid"), std::to_string(node->pid()) + "\n");
    write_file(dir_.file("curl-armed"), "");
    auto pushing = std::async(std::launch::async, [&] {
      return git({"-C", seed_, "push", url, "main", "v1", "main:refs/for/main/killed", ":refs/heads/gone"},
                 carol_config);
    });
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir_.file("receive-pack")); })) << node->err();
    const pid_t receive_pack = static_cast<pid_t>(std::stol(read_file(dir_.file("receive-pack"))));
    ASSERT_GT(receive_pack, 1);
    ASSERT_EQ(::kill(receive_pack, SIGKILL), 0);
    if (c.held_until_git_is_gone) {
      EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists("/proc/" + std::to_string(receive_pack)); }));
    }
    ::kill(node->pid(), SIGCONT);
    EXPECT_NE(pushing.get().status, 0);
    EXPECT_TRUE(wait_for([&] { return !journal_open() && agree(); })) << node->err();
    EXPECT_EQ(rev(bare(), "refs/heads/main"), before);
    EXPECT_EQ(rev(bare(), "refs/heads/gone"), before);
    EXPECT_EQ(rev(bare(), "refs/tags/v1"), "");
    EXPECT_FALSE(open_review_on("for-main-killed", pushed));
  }
  expect_whole_across_a_restart();
  // The same push, made again, lands.
  r = git({"-C", seed_, "push", url, "main", "v1", "main:refs/for/main/killed", ":refs/heads/gone"}, carol_config);
  EXPECT_EQ(r.status, 0) << r.err << node->err();
  EXPECT_EQ(rev(bare(), "refs/heads/main"), pushed);
  EXPECT_TRUE(wait_for([&] { return !journal_open() && agree(); })) << node->err();
  expect_log_verifies();
}

// A push over ssh whose receive-pack is killed while its pack streams leaves
// git's quarantine behind, and the node, which did not start that git, never
// heard of the push. The next push over ssh that ends sweeps it: the
// killed push's directory goes, while the repository takes the new push.
TEST_F(SshPlatformPush, AQuarantineAKilledPushLeftGoesWhenTheNextPushEnds) {
  namespace fs = std::filesystem;
  const auto quarantines = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(bare() + "/objects", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("tmp_objdir-incoming-")) found.push_back(it->path().string());
    }
    return found;
  };
  // The receive-packs running in the repository.
  const auto receive_packs = [&] {
    std::vector<pid_t> found;
    std::error_code ec;
    const fs::path real = fs::canonical(bare(), ec);
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      if (fs::read_symlink(it->path() / "cwd", link_ec) != real || link_ec) continue;
      if (read_file((it->path() / "cmdline").string()).find("receive-pack") != std::string::npos) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return found;
  };

  // A push of 8 MiB that does not compress, made by hand so that it can stop
  // half way: the command, then half of the pack.
  std::string noise(8u << 20, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  commit_in_seed("noise.bin", noise);
  const std::string pushed = rev(seed_, "main");
  orvel::http::testing::RunningProgram pack({"git", "-C", seed_, "pack-objects", "--stdout", "--revs", "-q"});
  pack.write_stdin("main\n^" + before + "\n");
  const orvel::http::testing::ProgramResult packed = pack.wait();
  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string command = before + " " + pushed + " refs/heads/main" + '\0' + "report-status\n";
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", command.size() + 4);
  {
    orvel::http::testing::RunningProgram client(
        {"ssh", "-F", config, kSshHostAlias, "git-receive-pack 'team/tools.git'"});
    ASSERT_TRUE(client.write_stdin(std::string(length) + command + "0000" + packed.out.substr(0, packed.out.size() / 2)));
    ASSERT_TRUE(wait_for([&] { return !quarantines().empty(); }, std::chrono::seconds(60))) << node->err();
    std::vector<pid_t> killed;
    ASSERT_TRUE(wait_for([&] {
      killed = receive_packs();
      return !killed.empty();
    }));
    for (pid_t pid : killed) ::kill(pid, SIGKILL);
    // The client goes too: the unpacker reading its pack sees the end.
  }
  ASSERT_FALSE(quarantines().empty());

  ChildRun r = git({"-C", seed_, "push", url, "main"}, config);
  ASSERT_EQ(r.status, 0) << r.err << node->err();
  EXPECT_EQ(rev(bare(), "refs/heads/main"), pushed);
  EXPECT_TRUE(wait_for([&] { return quarantines().empty(); }, std::chrono::seconds(60)))
      << quarantines().size() << " quarantine(s) left";
}

// Two pushes of one commit to one new branch over ssh: the second is sent
// while the first, accepted, waits in git's ref transaction. The second is
// refused, and settling it leaves the first push's update in the log, where
// git then puts it too.
TEST_F(SshPlatformPush, ASecondPushOfTheSameCommitLeavesTheFirstPushInTheLog) {
  at_prepared(": >" + dir_.file("paused") + "\ni=0\nwhile [ ! -f " + dir_.file("go") +
              " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done");
  commit_in_seed("NEWS", "twice\n");
  const std::string pushed = rev(seed_, "main");
  auto first = std::async(std::launch::async, [&] {
    return git({"-C", seed_, "push", url, "main", "main:refs/heads/zz-target"}, config);
  });
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir_.file("paused")); })) << node->err();
  ChildRun second = git({"-C", seed_, "push", url, "main:refs/heads/zz-target"}, config);
  EXPECT_NE(second.status, 0) << second.err;
  write_file(dir_.file("go"), "");
  ChildRun r = first.get();
  ASSERT_EQ(r.status, 0) << r.err << node->err();
  EXPECT_TRUE(wait_for([&] { return !journal_open(); })) << node->err();
  EXPECT_EQ(node->err().find("zz-target back in the log"), std::string::npos) << node->err();
  EXPECT_EQ(rev(bare(), "refs/heads/zz-target"), pushed);
  EXPECT_TRUE(agree());
  expect_whole_across_a_restart();
  commit_in_seed("NEWS", "twice again\n");
  r = git({"-C", seed_, "push", url, "main", "main:refs/heads/zz-target"}, config);
  EXPECT_EQ(r.status, 0) << r.err << node->err();
  EXPECT_TRUE(wait_for([&] { return !journal_open() && agree(); })) << node->err();
  expect_log_verifies();
}

// The node killed while a push's git is stopped after the hook's yes (its
// refs locked, not yet written), with an op through the API moving main
// back from the pushed commit meanwhile: the start waits for that git
// longer than it may wait, then ends it itself, and only then settles the
// push. git and the log agree on the API's main and on the rest of the push.
TEST_F(SshPlatformPush, AStartEndsAGitStoppedPastItsWaitAndThenSettlesThePush) {
  at_prepared("echo $PPID >" + dir_.file("rp.tmp") + " && mv " + dir_.file("rp.tmp") + " " +
              dir_.file("receive-pack") + "\nkill -STOP $PPID");
  commit_in_seed("NEWS", "stopped\n");
  const std::string pushed = rev(seed_, "main");
  auto pushing = std::async(std::launch::async, [&] {
    return git({"-C", seed_, "push", url, "main", "main:refs/heads/also"}, config);
  });
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir_.file("receive-pack")); })) << node->err();
  const pid_t receive_pack = static_cast<pid_t>(std::stol(read_file(dir_.file("receive-pack"))));
  orvel::testing::HttpReply moved = submit_as_alice(orvel::op::SetRef{
      "team/tools.git:refs/heads/main", *orvel::parse_git_oid(before), *orvel::parse_git_oid(pushed)});
  ASSERT_EQ(moved.status, 200) << moved.body;

  ::kill(node->pid(), SIGKILL);
  ASSERT_TRUE(node->wait_exit(std::chrono::seconds(30)));
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(receive_pack))) << "git ended with the node";
  start({}, "300");
  EXPECT_NE(node->err().find("orvel: ended git's receive-pack " + std::to_string(receive_pack)), std::string::npos)
      << node->err();
  EXPECT_NE(pushing.get().status, 0);
  EXPECT_EQ(node->err().find("UNRECONCILED"), std::string::npos) << node->err();
  EXPECT_EQ(rev(bare(), "refs/heads/main"), before);
  EXPECT_EQ(rev(bare(), "refs/heads/also"), pushed);
  EXPECT_TRUE(agree());
  EXPECT_FALSE(journal_open());
  expect_whole_across_a_restart();
  ChildRun r = git({"-C", seed_, "push", url, "main", "main:refs/heads/also"}, config);
  EXPECT_EQ(r.status, 0) << r.err << node->err();
  EXPECT_EQ(rev(bare(), "refs/heads/main"), pushed);
  EXPECT_TRUE(wait_for([&] { return !journal_open() && agree(); })) << node->err();
  expect_log_verifies();
}

// The node killed once git has locked the push's refs, alone (git, sshd's
// child, goes on and applies the push) or with the receive-pack (a machine
// that died): the journal the node kept takes git and the log to the side
// after the push at the next start, past the locks a killed git left.
TEST_F(SshPlatformPush, ANodeKilledWhileGitAppliesThePushEndsOnOneSide) {
  struct Case {
    const char* what;
    const char* also_killed;  // beside the node
    bool push_succeeds;
  } cases[] = {
      {"the node alone", "", true},
      {"the node and git", " $PPID", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    at_prepared("kill -9 " + std::to_string(node->pid()) + c.also_killed + "\nsleep 1");
    commit_in_seed("NEWS", std::string(c.what) + "\n");
    const std::string pushed = rev(seed_, "main");
    const std::string was = rev(bare(), "refs/heads/main");
    ChildRun r = git({"-C", seed_, "push", url, "main"}, config);
    EXPECT_EQ(r.status == 0, c.push_succeeds) << r.err;
    ASSERT_TRUE(node->wait_exit(std::chrono::seconds(30)));
    EXPECT_EQ(rev(bare(), "refs/heads/main"), c.push_succeeds ? pushed : was);
    start();
    EXPECT_NE(node->err().find("was cut off while git applied it"), std::string::npos) << node->err();
    EXPECT_EQ(node->err().find("UNRECONCILED"), std::string::npos) << node->err();
    EXPECT_EQ(rev(bare(), "refs/heads/main"), pushed);
    EXPECT_TRUE(agree());
    EXPECT_FALSE(journal_open());
    // The next push over ssh lands.
    commit_in_seed("NEWS", std::string(c.what) + " again\n");
    r = git({"-C", seed_, "push", url, "main"}, config);
    EXPECT_EQ(r.status, 0) << r.err << node->err();
    EXPECT_TRUE(agree());
  }
}

// The ids of the open reviews of the proposal whose first review id is
// `first` ("for-main-t", then "for-main-t~2", ...) that target `commit`.
std::vector<std::string> open_proposal_reviews(const nlohmann::json& reviews, const std::string& first,
                                               const std::string& commit) {
  std::vector<std::string> ids;
  for (const auto& [id, review] : reviews.items()) {
    if (id != first && !id.starts_with(first + "~")) continue;
    if (!review.value("archived", false) && review.value("target", "").find(commit) != std::string::npos) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Over ssh, git refuses an atomic push the node said yes to (the repository's
// HEAD names main, which git will not delete), held after the node's answer
// while alice moves the pushed branch on from the pushed commit: once the
// push ends git holds alice's commit, and a restart finds nothing to settle.
TEST_F(SshPlatformPush, GitRefusingAnAtomicPushWhileASetRefOfItsRefLandsEndsWithGitAtTheLog) {
  ASSERT_EQ(git({"-C", bare(), "symbolic-ref", "HEAD", "refs/heads/main"}).status, 0);
  const std::string curl = orvel::testing::curl_on_path();
  ASSERT_FALSE(curl.empty());
  const std::string bin = dir_.file("bin");
  std::filesystem::create_directories(bin);
  write_file(bin + "/curl", orvel::testing::hook_curl_hold_after_script(curl, dir_.file("armed"), dir_.file("held"),
                                                                        dir_.file("go")));
  ::chmod((bin + "/curl").c_str(), 0755);
  const SshKey carol = key("carol");
  sshd_->set_authorized_keys(authorized_key_line(
      {"/usr/bin/env", "PATH=" + bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
       ORVEL_SSH_BINARY, "--root", root, "--user", "carol", "--handoff", dir_.file("handoff")},
      carol, "carol"));
  const std::string carol_config = sshd_->write_client_config(dir_.file("carol_config"), carol);
  ChildRun r = git({"-C", seed_, "push", url, "main:refs/heads/side"}, carol_config);
  ASSERT_EQ(r.status, 0) << r.err;
  commit_in_seed("NEWS", "n\n");
  const std::string n = rev(seed_, "main");
  commit_in_seed("NEWS", "z\n");
  const std::string z = rev(seed_, "main");
  r = git({"-C", seed_, "push", url, "main:refs/heads/zz"}, carol_config);
  ASSERT_EQ(r.status, 0) << r.err;

  write_file(dir_.file("armed"), "");
  auto pushing = std::async(std::launch::async, [&] {
    return git({"-C", seed_, "push", "--atomic", url, n + ":refs/heads/side", ":refs/heads/main"}, carol_config);
  });
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir_.file("held")); })) << node->err();
  orvel::testing::HttpReply moved =
      submit_as_alice(orvel::op::SetRef{"team/tools.git:refs/heads/side", *orvel::parse_git_oid(z),
                                        *orvel::parse_git_oid(n)});
  ASSERT_EQ(moved.status, 200) << moved.body;
  write_file(dir_.file("go"), "");
  EXPECT_NE(pushing.get().status, 0) << "git deleted the branch HEAD names";
  EXPECT_TRUE(wait_for([&] { return rev(bare(), "refs/heads/side") == z && !journal_open() && agree(); }))
      << rev(bare(), "refs/heads/side") << "\n" << node->err();
  EXPECT_EQ(rev(bare(), "refs/heads/main"), before);
  EXPECT_EQ(orvel::testing::http_request(node->port(), "GET", "/readyz", {}).status, 200) << node->err();
  expect_whole_across_a_restart();
  EXPECT_EQ(rev(bare(), "refs/heads/side"), z);
}

// Over ssh, git's receive-pack killed once it has locked the push's ref: the
// lock it left goes with the push's settling, the branch can be pushed
// again, and a SetRef of it then reaches git.
TEST_F(SshPlatformPush, AReceivePackKilledHoldingARefLockLeavesTheRefFree) {
  at_prepared("kill -9 $PPID\nsleep 1");
  commit_in_seed("NEWS", "k\n");
  const std::string pushed = rev(seed_, "main");
  ChildRun r = git({"-C", seed_, "push", url, "main:refs/heads/k"}, config);
  EXPECT_NE(r.status, 0) << "the push went through a receive-pack that was killed";
  EXPECT_TRUE(wait_for([&] { return !journal_open() && agree(); })) << node->err();
  EXPECT_FALSE(std::filesystem::exists(bare() + "/refs/heads/k.lock")) << node->err();
  EXPECT_EQ(rev(bare(), "refs/heads/k"), "");

  r = git({"-C", seed_, "push", url, "main:refs/heads/k"}, config);
  ASSERT_EQ(r.status, 0) << r.err << node->err();
  EXPECT_TRUE(wait_for([&] { return !journal_open() && agree(); })) << node->err();
  orvel::testing::HttpReply moved = submit_as_alice(orvel::op::SetRef{
      "team/tools.git:refs/heads/k", *orvel::parse_git_oid(before), *orvel::parse_git_oid(pushed)});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(rev(bare(), "refs/heads/k"), before) << node->err();
  expect_whole_across_a_restart();
}

// Over ssh, a proposal git refused (its review closed as lapsed) gets an
// open review of its commit when it is pushed again.
TEST_F(SshPlatformPush, AProposalGitRefusedHasAnOpenReviewOnceItIsPushedAgain) {
  ASSERT_EQ(git({"-C", bare(), "symbolic-ref", "HEAD", "refs/heads/main"}).status, 0);
  commit_in_seed("NEWS", "t\n");
  const std::string pushed = rev(seed_, "main");
  ChildRun r = git({"-C", seed_, "push", "--atomic", url, "main:refs/for/main/t", ":refs/heads/main"}, config);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(wait_for([&] { return !journal_open() && agree(); })) << node->err();
  EXPECT_TRUE(open_proposal_reviews(reviews(), "for-main-t", pushed).empty());
  r = git({"-C", seed_, "push", url, "main:refs/for/main/t"}, config);
  ASSERT_EQ(r.status, 0) << r.err << node->err();
  EXPECT_EQ(open_proposal_reviews(reviews(), "for-main-t", pushed).size(), 1u) << reviews().dump();
  EXPECT_TRUE(wait_for([&] { return !journal_open() && agree(); })) << node->err();
}

// Over ssh, refs/for/main/a/b and refs/for/main/a-b never share a review:
// the second is refused while the first is in the log, naming it.
TEST_F(SshPlatformPush, TwoProposalRefsWhoseTopicsJoinAlikeNeverShareAReview) {
  commit_in_seed("NEWS", "a/b\n");
  const std::string first = rev(seed_, "main");
  ChildRun r = git({"-C", seed_, "push", url, "main:refs/for/main/a/b"}, config);
  ASSERT_EQ(r.status, 0) << r.err;
  commit_in_seed("NEWS", "a-b\n");
  r = git({"-C", seed_, "push", url, "main:refs/for/main/a-b"}, config);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("refs/for/main/a-b would share the review for-main-a-b with refs/for/main/a/b"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(rev(bare(), "refs/for/main/a-b"), "");
  EXPECT_EQ(open_proposal_reviews(reviews(), "for-main-a-b", first).size(), 1u) << reviews().dump();
  EXPECT_TRUE(wait_for([&] { return !journal_open() && agree(); })) << node->err();
}

}  // namespace
}  // namespace orvel::ssh
