#include "ssh/ssh_options.h"

#include <gtest/gtest.h>

namespace orvel::ssh {
namespace {

using Args = std::vector<std::string>;

TEST(FlagValue, FirstExactOccurrenceTakenAsItStands) {
  struct Case {
    Args args;
    std::string option;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"--root", "/srv", "--user", "ada"}, "--root", "/srv"},
      {{"--root", "/a", "--root", "/b"}, "--root", "/a"},
      // The value is the next argument whatever it looks like.
      {{"--root", "--user", "ada"}, "--root", "--user"},
      {{"--root", ""}, "--root", ""},
      // Its first occurrence is the last argument: no value, even when a
      // later (never examined) occurrence would have had one.
      {{"--user", "ada", "--root"}, "--root", std::nullopt},
      {{"x", "--root"}, "--root", std::nullopt},
      // Joined forms and near misses are no occurrence.
      {{"--root=/srv"}, "--root", std::nullopt},
      {{"--ROOT", "/srv"}, "--root", std::nullopt},
      {{"--root ", "/srv"}, "--root", std::nullopt},
      {{}, "--root", std::nullopt},
      // A value equal to an option name is a value, not an occurrence.
      {{"--user", "--root", "--root", "/srv"}, "--root", "--root"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flag_value(c.args, c.option), c.value) << ::testing::PrintToString(c.args);
  }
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
      // --root is checked before --user, whatever their places.
      {{"--user", "--root"}, "--root needs a value"},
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
