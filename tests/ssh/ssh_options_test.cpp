#include "ssh/ssh_options.h"

#include <gtest/gtest.h>

namespace orvel::ssh {
namespace {

using Args = std::vector<std::string>;

TEST(SshOptions, ArgumentsAreReadFromLeftToRight) {
  struct Case {
    Args args;
    std::string root;
    std::string user;
  };
  const Case cases[] = {
      {{"--root", "/srv", "--user", "ada"}, "/srv", "ada"},
      {{"--root", "/a", "--root", "/b", "--user", "ada"}, "/a", "ada"},
      {{"--root", "", "--user", "ada"}, "", "ada"},
      // A value is the next argument whatever it looks like, and is never
      // itself read as an option.
      {{"--user", "--root", "--root", "/srv"}, "/srv", "--root"},
      {{"--root", "--user", "--user", "ada"}, "--user", "ada"},
      {{"--root", "/srv", "--user", "--handoff", "--handoff", "/run/h"}, "/srv", "--handoff"},
      // "--" ends the options; the argument after it is the account name.
      {{"--root", "/srv", "--handoff", "/run/h", "--", "--handoff"}, "/srv", "--handoff"},
      {{"--root", "/srv", "--", "--git-binary", "/bin/sh"}, "/srv", "--git-binary"},
      {{"--root", "/srv", "--", "--"}, "/srv", "--"},
      // Joined forms and near misses are no option.
      {{"--root", "/srv", "--ROOT", "/x", "--root=/y", "--user", "ada"}, "/srv", "ada"},
  };
  for (const Case& c : cases) {
    Result<SshOptions, std::string> r = parse_ssh_options(c.args);
    ASSERT_TRUE(r.ok()) << ::testing::PrintToString(c.args) << r.error();
    EXPECT_EQ(r->root, c.root) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r->user, c.user) << ::testing::PrintToString(c.args);
  }

  // Past "--" nothing is an option: a name there cannot name the handoff
  // file or the program that runs.
  Args node_line = {"--root", "/srv", "--handoff", "/run/h", "--", "--git-binary", "--handoff", "/tmp/x"};
  Result<SshOptions, std::string> r = parse_ssh_options(node_line);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->handoff, "/run/h");
  EXPECT_EQ(r->git_binary, "git");
  EXPECT_EQ(r->user, "--git-binary");
}

TEST(SshOptions, RefusalsInTheirOrder) {
  const std::string needs_both =
      "orvel-ssh needs --root and --user; it is meant to be run by sshd as a forced command";
  struct Case {
    Args args;
    std::string refusal;
  };
  const Case cases[] = {
      {{}, needs_both},
      {{"--root", "/srv"}, needs_both},
      {{"--user", "ada"}, needs_both},
      {{"--root=/srv", "--user=ada"}, needs_both},
      {{"--user", "ada", "--root"}, "--root needs a value"},
      {{"--root", "/srv", "--user"}, "--user needs a value"},
      // A value that looks like an option is a value.
      {{"--user", "--root"}, needs_both},
      {{"--root", "/srv", "--"}, needs_both},
      {{"--root", "/srv", "--user", "ada", "--", "ada"}, "the account name is given twice: by --user and after --"},
      {{"--root", "/srv", "--user", "ada", "--acl-file"}, "--acl-file needs a value"},
      {{"--root", "/srv", "--user", "ada", "--handoff"}, "--handoff needs a value"},
      {{"--root", "/srv", "--user", "ada", "--git-binary"}, "--git-binary needs a value"},
      // A missing value comes before a missing option.
      {{"--handoff"}, "--handoff needs a value"},
  };
  for (const Case& c : cases) {
    Result<SshOptions, std::string> r = parse_ssh_options(c.args);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error(), c.refusal) << ::testing::PrintToString(c.args);
  }
}

TEST(SshOptions, ValuesAndDefaults) {
  Args node_line = {"--root", "/srv/repos", "--user", "ada", "--handoff", "/run/h", "extra"};
  Result<SshOptions, std::string> r = parse_ssh_options(node_line);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->root, "/srv/repos");
  EXPECT_EQ(r->user, "ada");
  EXPECT_EQ(r->handoff, "/run/h");
  EXPECT_EQ(r->acl_file, std::nullopt);
  EXPECT_EQ(r->git_binary, "git");

  Args by_hand = {"--git-binary", "/opt/git/bin/git", "--acl-file", "/etc/acl",
                  "--root", "/a", "--root", "/b", "--user", "bob"};
  r = parse_ssh_options(by_hand);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->root, "/a");
  EXPECT_EQ(r->acl_file, "/etc/acl");
  EXPECT_EQ(r->handoff, std::nullopt);
  EXPECT_EQ(r->git_binary, "/opt/git/bin/git");
}

}  // namespace
}  // namespace orvel::ssh
