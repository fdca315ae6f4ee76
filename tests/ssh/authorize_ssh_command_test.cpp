/*
 * Exercises the decision that turns a user, a git command line and a time into either a git
 * invocation or a refusal text. A command is parsed, its repository name is normalized, grants are
 * gathered from the ACL and the handoff, and the repository is looked up below the root. Allowed
 * pushes also carry environment variables built from the handoff. The tests put repositories, ACL
 * and handoff on disk first, then compare the result or the exact refusal. Many refusals share the
 * text "no such repository", so the setups are arranged to leave one possible cause.
 */
#include "ssh/authorize_ssh_command.h"

#include <gtest/gtest.h>

#include "ssh_fixture.h"

namespace orvel::ssh {
namespace {

using testing::kSecret;
using testing::SshFixture;

// Passed in as the current time, so the deadline cases do not depend on the clock.
constexpr uint64_t kNow = 1'700'000'000;

// The handoff comes before the ACL here, but SshOptions takes the ACL first; the two are swapped
// in the initializer. Both are optional strings, so a mix-up would compile.
SshOptions options_for(const SshFixture& f, std::string user = "ada",
                       std::optional<std::string> handoff = std::nullopt,
                       std::optional<std::string> acl = std::nullopt) {
  return SshOptions{f.root(), std::move(user), std::move(acl), std::move(handoff), "git"};
}

TEST(AuthorizeSshCommand, AddressFormsReachTheSameRepositoryAndGrant) {
  SshFixture f;
  const std::string repo = f.make_repo("team/tools.git");
  // The grant names team/tools, so every form below is checked under that name.
  const SshOptions options = options_for(f, "ada", std::nullopt, f.write("acl", "ada team/tools read\n"));
  // Quotes may open and close inside a word: te'am/to'ols.git joins to team/tools.git. Leading
  // slashes are dropped, a missing ".git" is supplied for the directory, and "git upload-pack"
  // equals "git-upload-pack".
  for (const std::string command :
       {"git-upload-pack 'team/tools.git'", "git-upload-pack '/team/tools.git'",
        "git-upload-pack team/tools.git", "git upload-pack team/tools", "git-upload-pack ///team/tools",
        "git-upload-pack te'am/to'ols.git", "  git-upload-pack\t'team/tools.git'\n"}) {
    Result<GitInvocation, std::string> r = authorize_ssh_command(options, command, kNow);
    ASSERT_TRUE(r.ok()) << command << ": " << r.error();
    // The verb is kept without its "git-" prefix, and a fetch has an empty environment.
    EXPECT_EQ(*r, (GitInvocation{"upload-pack", repo, {}})) << command;
  }
}

TEST(AuthorizeSshCommand, OnlyOneGitSuffixIsDropped) {
  SshFixture f;
  const std::string repo = f.make_repo("team/a.git.git");
  // The ACL drops one ".git" as well: this grant names team/a.git.
  const SshOptions options = options_for(f, "ada", std::nullopt, f.write("acl", "ada team/a.git.git read\n"));
  // The request loses one suffix and becomes team/a.git, which matches the grant; the directory is
  // that name plus ".git", hence team/a.git.git.
  Result<GitInvocation, std::string> r = authorize_ssh_command(options, "git-upload-pack team/a.git.git", kNow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->repo_path, repo);

  // This directory must exist for the check below to mean anything. With it in place, the refusal
  // can come only from the grant, which names team/a.git and not team/a.
  f.make_repo("team/a.git");
  r = authorize_ssh_command(options, "git-upload-pack team/a", kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no such repository");
}

// orvel-ssh names a repository by its path alone: the owners whose names
// begin the node's pages and API over HTTP are owners like any other here.
TEST(AuthorizeSshCommand, OwnersNamedLikeThePagesReachTheirRepositories) {
  SshFixture f;
  // Needed for the receive-pack half of the loop: without a handoff every push is refused,
  // whatever the grants say.
  const std::string handoff = f.write_handoff("handoff");
  for (const std::string name : {"p/a", "api/a", "api/git-update", "r/a"}) {
    const std::string repo = f.make_repo(name + ".git");
    // One write grant has to serve both verbs, since write includes read.
    const SshOptions options = options_for(f, "ada", handoff, f.write("acl", "ada " + name + " write\n"));
    for (const std::string verb : {"upload-pack", "receive-pack"}) {
      Result<GitInvocation, std::string> r = authorize_ssh_command(options, "git-" + verb + " '" + name + ".git'", kNow);
      ASSERT_TRUE(r.ok()) << name << " " << verb << ": " << r.error();
      EXPECT_EQ(r->repo_path, repo) << name;
    }
  }
}

TEST(AuthorizeSshCommand, GrantsDecideAsTheNodeDoes) {
  SshFixture f;
  f.make_repo("team/tools.git");
  f.make_repo("team/other.git");
  f.make_repo("solo/x.git");
  const std::string handoff = f.write_handoff("handoff");
  const std::string fetch = "git-upload-pack team/tools.git";
  const std::string push = "git-receive-pack team/tools.git";
  // Left empty, which the loop below takes as "allowed".
  const std::string ok;
  struct Case {
    std::string acl;
    std::string command;
    std::string refusal;  // empty: allowed
  };
  // Two questions are asked in turn. Without read access the answer is "no such repository", even
  // for team/other, which exists; with read access but less than propose, a push is told that the
  // write grant is missing. So "team/tools read" gives different refusals for pushes to team/tools
  // and to team/other. In the case with an expired write grant beside a plain read, the read still
  // counts, which gives the second kind of refusal.
  const Case cases[] = {
      {"ada team/tools read", fetch, ok},
      {"ada team/tools read", push, "no write grant for repository team/tools"},
      {"ada team/tools read", "git-upload-pack team/other.git", "no such repository"},
      {"ada team/tools read", "git-receive-pack team/other.git", "no such repository"},
      {"ada team/tools propose", push, ok},
      {"ada team/tools.git write", push, ok},
      {"ada team/tools own", push, ok},
      {"ada * propose", push, ok},
      {"ada * propose", "git-receive-pack solo/x.git", ok},
      {"ada * read", "git-receive-pack solo/x.git", "no write grant for repository solo/x"},
      // A node grant reaches no repository.
      {"ada @node write", fetch, "no such repository"},
      // Another user's grant, and an empty table.
      {"bob * own", fetch, "no such repository"},
      {"", fetch, "no such repository"},
      {"# nothing granted\n", push, "no such repository"},
      // A grant is in force while now is before its deadline.
      {"ada team/tools read until=" + std::to_string(kNow), fetch, "no such repository"},
      {"ada team/tools read until=" + std::to_string(kNow + 1), fetch, ok},
      {"ada team/tools write until=" + std::to_string(kNow) + "\nada team/tools read", push,
       "no write grant for repository team/tools"},
      // Grants add up across lines.
      {"ada team/tools read\nada * propose", push, ok},
  };
  for (const Case& c : cases) {
    // The same ACL file is overwritten for each case, so no grant carries over from the case
    // before.
    const SshOptions options = options_for(f, "ada", handoff, f.write("acl", c.acl + "\n"));
    Result<GitInvocation, std::string> r = authorize_ssh_command(options, c.command, kNow);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.acl << " | " << c.command << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.acl << " | " << c.command;
      EXPECT_EQ(r.error(), c.refusal) << c.acl << " | " << c.command;
    }
  }
}

TEST(AuthorizeSshCommand, PushCarriesTheHookEnvironment) {
  SshFixture f;
  const std::string repo = f.make_repo("team/tools.git");
  // Zero, one or three trailing slashes must lead to the same URLs, with no doubled slash before
  // "api".
  for (const std::string api : {"http://127.0.0.1:8417", "http://127.0.0.1:8417/", "http://127.0.0.1:8417///"}) {
    const std::string handoff = f.write_handoff("handoff", "", api);
    Result<GitInvocation, std::string> r =
        authorize_ssh_command(options_for(f, "ada", handoff), "git receive-pack '/team/tools.git'", kNow);
    ASSERT_TRUE(r.ok()) << r.error();
    // The pairs are compared as a vector, so their order matters as well. ORVEL_REPO holds the
    // name with ".git" and without the leading slash that the command had.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"ORVEL_API", "http://127.0.0.1:8417/api/git-update"},
        {"ORVEL_ABORT", "http://127.0.0.1:8417/api/git-abort"},
        {"ORVEL_REPO", "team/tools.git"},
        {"ORVEL_USER", "ada"},
        {"ORVEL_INTERNAL", kSecret},
    };
    EXPECT_EQ(*r, (GitInvocation{"receive-pack", repo, env})) << api;
  }
  // A fetch through the same handoff gets no variables.
  Result<GitInvocation, std::string> r = authorize_ssh_command(
      options_for(f, "ada", f.write_handoff("handoff")), "git-upload-pack team/tools.git", kNow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->env.empty());
}

TEST(AuthorizeSshCommand, WithoutAnyGrantSourceEveryRepositoryIsOpen) {
  SshFixture f;
  f.make_repo("team/tools.git");
  f.make_repo("solo/x.git");
  // No handoff and no ACL: fetches pass, pushes would bypass the sequencer.
  EXPECT_TRUE(authorize_ssh_command(options_for(f, "anyone"), "git-upload-pack solo/x.git", kNow).ok());
  // The user and the repository are the same as in the fetch that passed, so the refusal rests on
  // the missing handoff alone.
  Result<GitInvocation, std::string> r =
      authorize_ssh_command(options_for(f, "anyone"), "git-receive-pack solo/x.git", kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "this account cannot accept pushes: it was installed without --handoff, so a push would bypass "
            "the sequencer");
  // A handoff without `acl` or `accounts` lines: pushes pass too.
  r = authorize_ssh_command(options_for(f, "anyone", f.write_handoff("handoff")), "git-receive-pack solo/x.git",
                            kNow);
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(AuthorizeSshCommand, AclFileOptionOverHandoffAclLine) {
  SshFixture f;
  f.make_repo("team/tools.git");
  const std::string granting = f.write("granting", "ada team/tools read\n");
  // An empty ACL file is still a grant source, one that grants nothing. That is the opposite of
  // having no source, where every repository is open.
  const std::string empty = f.write("empty", "");
  const std::string fetch = "git-upload-pack team/tools.git";

  // The handoff's acl line is the ACL when no --acl-file is given.
  std::string handoff = f.write_handoff("h1", "acl " + granting + "\n");
  EXPECT_TRUE(authorize_ssh_command(options_for(f, "ada", handoff), fetch, kNow).ok());
  // The option replaces the handoff's ACL and is not added to it: if the two were merged, ada's
  // read grant in the handoff's file would let this fetch pass.
  Result<GitInvocation, std::string> r = authorize_ssh_command(options_for(f, "ada", handoff, empty), fetch, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no such repository");

  // --acl-file wins even over an acl line naming a file that is missing.
  handoff = f.write_handoff("h2", "acl " + f.file("missing") + "\n");
  EXPECT_TRUE(authorize_ssh_command(options_for(f, "ada", handoff, granting), fetch, kNow).ok());
  // Without the override, the missing ACL file is an error that refuses the command. A missing
  // accounts file is treated differently and counts as an empty table.
  r = authorize_ssh_command(options_for(f, "ada", handoff), fetch, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), f.file("missing") + ": No such file or directory (os error 2)");

  // An ACL path holding '#' reaches orvel-ssh whole through the handoff.
  const std::string hashed = f.write("acl #1", "ada team/tools read\n");
  handoff = f.write_handoff("h3", "acl " + hashed + "\n");
  EXPECT_TRUE(authorize_ssh_command(options_for(f, "ada", handoff), fetch, kNow).ok());
}

TEST(AuthorizeSshCommand, BrokenSourcesRefuseFetchesToo) {
  SshFixture f;
  f.make_repo("team/tools.git");
  const std::string fetch = "git-upload-pack team/tools.git";
  struct Case {
    std::string handoff_text;  // empty: the handoff file is missing
    std::optional<std::string> acl_text;
    std::string refusal;  // "{h}" stands for the handoff path, "{a}" for the ACL path
  };
  // The fetch would need neither the API address nor the secret, but a handoff lacking either is
  // still refused. In the fifth case the secret stands alone on a line, and the message must
  // describe the expected form without quoting that line.
  const Case cases[] = {
      {"", {}, "{h}: No such file or directory (os error 2)"},
      {"api http://x\n", {}, "{h}: no `secret` line"},
      {"secret " + kSecret + "\n", {}, "{h}: no `api` line"},
      {"api http://x\nsecret " + kSecret + "\nport 1\n", {}, "{h}: line 3: unknown key `port`"},
      {"api http://x\n" + kSecret + "\n", {}, "{h}: line 2: expected `<key> <value>`"},
      {"api http://x\nsecret s\n", "ada team/tools read\nada team/tools level\n",
       "line 2: `level` is not a level; write `read`, `propose`, `write` or `own`"},
      {"api http://x\nsecret s\n", "ada team/tools read\xff\n", "{a}: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    const std::string handoff = f.file("handoff");
    // Clears the file left by the previous case, so that an empty handoff_text really means a
    // missing file.
    std::filesystem::remove(handoff);
    if (!c.handoff_text.empty()) f.write("handoff", c.handoff_text);
    std::optional<std::string> acl;
    if (c.acl_text) acl = f.write("acl", *c.acl_text);
    std::string expected = c.refusal;
    // The 3 is the length of the placeholder "{h}". The real path is known only once the fixture
    // exists, so it is filled in here.
    if (size_t at = expected.find("{h}"); at != std::string::npos) expected.replace(at, 3, handoff);
    if (size_t at = expected.find("{a}"); at != std::string::npos) expected.replace(at, 3, f.file("acl"));
    Result<GitInvocation, std::string> r = authorize_ssh_command(options_for(f, "ada", handoff, acl), fetch, kNow);
    ASSERT_FALSE(r.ok()) << c.handoff_text;
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(r.error().find(kSecret), std::string::npos) << "the secret must never be shown";
  }
}

// A repository is found as the HTTP gateway finds one: a directory below the
// root reached without a symbolic link, holding a regular file HEAD.
TEST(AuthorizeSshCommand, ARepositoryIsFoundAsOverHttp) {
  SshFixture f;
  // The grant covers every repository, so each refusal below comes from the lookup on disk.
  const SshOptions options = options_for(f, "ada", std::nullopt, f.write("acl", "ada * own\n"));
  // A directory without HEAD, and next to it one whose HEAD is a directory, not a regular file.
  std::filesystem::create_directories(f.root() + "/team/empty.git");
  std::filesystem::create_directories(f.root() + "/team/headdir.git/HEAD");
  f.make_repo("team/secret.git");
  f.make_repo("other/real.git");
  // The link is the last part of the path here, and a parent directory in "linked" below. Both
  // lead to the real team/secret.git, which is served under its own path, so the link itself is
  // what gets them refused.
  std::filesystem::create_directory_symlink(f.root() + "/team/secret.git", f.root() + "/team/alias.git");
  std::filesystem::create_directory_symlink(f.root() + "/team", f.root() + "/linked");
  // A regular file stands where the repository directory would be.
  f.write("repos/team/file.git", "not a directory");
  struct Case {
    std::string repo;
    bool served;
  };
  const Case cases[] = {
      {"team/missing", false},     {"team/empty", false},  {"team/headdir", false}, {"team/file", false},
      {"team/alias", false},       {"linked/secret", false}, {"team/secret", true},  {"other/real.git", true},
  };
  for (const Case& c : cases) {
    Result<GitInvocation, std::string> r = authorize_ssh_command(options, "git-upload-pack " + c.repo, kNow);
    EXPECT_EQ(r.ok(), c.served) << c.repo;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "no such repository") << c.repo;
    }
  }
}

// A value made of slashes alone becomes empty, while slashes at the start or in the middle stay:
// "//a" is unchanged.
TEST(TrimTrailingSlashes, OnlyTheTrailingOnes) {
  EXPECT_EQ(trim_trailing_slashes(""), "");
  EXPECT_EQ(trim_trailing_slashes("/"), "");
  EXPECT_EQ(trim_trailing_slashes("http://a:1///"), "http://a:1");
  EXPECT_EQ(trim_trailing_slashes("http://a:1/x/"), "http://a:1/x");
  EXPECT_EQ(trim_trailing_slashes("//a"), "//a");
}

}  // namespace
}  // namespace orvel::ssh
