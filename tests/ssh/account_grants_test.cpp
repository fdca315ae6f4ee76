/*
 * Checks how an accounts JSON file becomes a table from user name to grants, and how that table
 * joins the ACL when an SSH command is authorized. The tests write a file through the fixture,
 * read it with read_account_grants, and compare either the whole table or the exact refusal text.
 * Damage to the file's structure refuses the whole file, while a bad grant text costs just that
 * grant. The last test goes through a handoff file into authorize_ssh_command, so it needs the
 * repositories and both grant files on disk before the first call.
 */
#include "ssh/account_grants.h"

#include <gtest/gtest.h>

#include "ssh/authorize_ssh_command.h"
#include "ssh_fixture.h"

namespace orvel::ssh {
namespace {

using testing::SshFixture;

// Names are given without ".git", because the reader drops that suffix: "team/tools.git read" must
// equal a grant for team/tools. An absent deadline means the grant does not expire.
Grant repo_grant(std::string name, GrantLevel level, std::optional<uint64_t> until = std::nullopt) {
  return Grant{until, GrantTarget::repository(std::move(name)), level};
}

TEST(ReadAccountGrants, EmptySources) {
  SshFixture f;
  // White space alone counts as an empty table, but "{}" does not: the next test expects a missing
  // format_version there.
  for (const std::string text : {"", " \n\t\n", "\n\n"}) {
    Result<AclTable, std::string> r = read_account_grants(f.write("accounts.json", text));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
  }
  Result<AclTable, std::string> r = read_account_grants(f.file("missing.json"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST(ReadAccountGrants, FileFaultsRefuseWithThePath) {
  SshFixture f;
  const std::string newer =
      "format_version 2 is newer than this binary understands (1); refusing to load rather than drop the fields "
      "it does not know";
  const std::string no_user = "an account record is missing `user`";
  const std::string bad_invite = "an invite record is missing `invite_id` or `secret_hash`";
  const std::string bad_request = "a request record is missing `request_id`, `secret_hash` or `display_name`";
  struct Case {
    std::string text;
    std::string fault;
  };
  // The version must be a non-negative whole number, so "1", -1 and 1.5 all count as missing. One
  // bad record refuses the file even after a good one: ada's record does not save the case whose
  // second account has no user. Invites and requests are checked for their required fields too,
  // although they add nothing to the table.
  const Case cases[] = {
      {"{}", "missing format_version"},
      {"[]", "missing format_version"},
      {"{\"format_version\":\"1\"}", "missing format_version"},
      {"{\"format_version\":-1}", "missing format_version"},
      {"{\"format_version\":1.5}", "missing format_version"},
      {"{\"format_version\":2}", newer},
      {"{\"format_version\":1,\"accounts\":[\"ada\"]}", no_user},
      {"{\"format_version\":1,\"accounts\":[{\"user\":\"ada\"},{\"grants\":[\"* own\"]}]}", no_user},
      {"{\"format_version\":1,\"accounts\":[{\"user\":7}]}", no_user},
      {"{\"format_version\":1,\"invites\":[{\"invite_id\":\"invite-1\",\"grants\":[\"* own\"]}]}", bad_invite},
      {"{\"format_version\":1,\"requests\":[{\"request_id\":\"ask-1\",\"secret_hash\":\"1e-0\"}]}", bad_request},
  };
  const std::string path = f.file("accounts.json");
  for (const Case& c : cases) {
    f.write("accounts.json", c.text);
    Result<AclTable, std::string> r = read_account_grants(path);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), path + ": " + c.fault) << c.text;
  }

  // The text after this prefix is the JSON parser's own, so just the start is compared; rfind with
  // position 0 is a starts-with test.
  f.write("accounts.json", "{\"format_version\":1,");
  Result<AclTable, std::string> r = read_account_grants(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(path + ": not JSON: ", 0), 0u) << r.error();

  // The byte 0xff cannot occur in UTF-8. The fault must be the encoding one and not "not JSON", so
  // the encoding is judged before the JSON parser can report.
  f.write("accounts.json", "{\"format_version\":1,\"accounts\":[{\"user\":\"\xff\"}]}");
  r = read_account_grants(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), path + ": stream did not contain valid UTF-8");

  r = read_account_grants(f.dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), f.dir() + ": Is a directory (os error 21)");
}

TEST(ReadAccountGrants, GrantsByUserInFileOrder) {
  SshFixture f;
  // Records hold fields this reader does not use; a later record for a user
  // replaces an earlier one; invites' grants are never in force; elements
  // that are not texts are skipped; an account without grants grants nothing.
  const std::string text = R"({"format_version":1,"retired":["old"],
    "accounts":[
      {"user":"bob","grants":["team/x write"],"ssh_keys":["ssh-ed25519 AAAA"],"token_hash":null},
      {"user":"ada","grants":["team/tools.git read",7,null,"* propose until=1800000000"],"display_name":"Ada"},
      {"user":"bob","grants":["team/y own"]},
      {"user":"cy"}],
    "invites":[{"invite_id":"invite-1","secret_hash":"1e-00","grants":["* own"],"user":"dan"}],
    "requests":[{"request_id":"ask-1","secret_hash":"1e-00","display_name":"Eve","about":""}]})";
  Result<AclTable, std::string> r = read_account_grants(f.write("accounts.json", text));
  ASSERT_TRUE(r.ok()) << r.error();
  // The tables are compared whole, so an extra entry fails the test: cy must have no entry at all,
  // not an empty list, and dan must not appear. Ada's two grants keep the order of her array.
  const AclTable expected = {
      {"ada", {repo_grant("team/tools", GrantLevel::Read),
               Grant{1800000000, GrantTarget::every_repo(), GrantLevel::Propose}}},
      {"bob", {repo_grant("team/y", GrantLevel::Own)}},
  };
  EXPECT_EQ(*r, expected);
}

TEST(ReadAccountGrants, EachGrantStandsAlone) {
  SshFixture f;
  // A grant the grammar refuses is left out by itself, as the node leaves it
  // out of the grants in force; no grant text or user name can add a line or
  // a column, and `@node` cannot be issued to an account.
  const std::string text = R"({"format_version":1,"accounts":[
      {"user":"ada","grants":["team/tools read","team/other sudo"]},
      {"user":"bob","grants":["team/x read\nada * own","* own # ada * own","@node write","team/y propose"]},
      {"user":"eve\nada","grants":["* own"]},
      {"user":"mallory","grants":["team/z read until=later","* read extra words"]}]})";
  // In the raw string \n stays two characters, and the JSON parser turns it into a real line feed
  // inside the grant or user name.
  Result<AclTable, std::string> r = read_account_grants(f.write("accounts.json", text));
  ASSERT_TRUE(r.ok()) << r.error();
  // Mallory loses both grants and so has no entry. Eve's name keeps its line feed as part of one
  // key, which is why ada gains no "* own" from it.
  const AclTable expected = {
      {"ada", {repo_grant("team/tools", GrantLevel::Read)}},
      {"bob", {repo_grant("team/y", GrantLevel::Propose)}},
      {"eve\nada", {Grant{std::nullopt, GrantTarget::every_repo(), GrantLevel::Own}}},
  };
  EXPECT_EQ(*r, expected);
}

TEST(ReadAccountGrants, AccountGrantsJoinTheAclInTheGrantCheck) {
  SshFixture f;
  f.make_repo("team/tools.git");
  f.make_repo("team/other.git");
  const std::string accounts = f.write("accounts #1.json", R"({"format_version":1,"accounts":[
      {"user":"ada","grants":["team/tools propose","team/other sudo"]},
      {"user":"bob","grants":["* read until=1700000000"]}]})");
  const std::string acl = f.write("acl", "ada team/other read\n");
  const std::string handoff = f.write_handoff("handoff", "acl " + acl + "\naccounts " + accounts + "\n");
  // Equal to bob's deadline on purpose: a grant holds while now is less than until, so at
  // 1700000000 his has just ended.
  const uint64_t now = 1700000000;
  struct Case {
    std::string user, command, refusal;
  };
  // Ada's push to team/tools rests on the accounts file and her fetch of team/other on the ACL, so
  // both sources must count. Her push to team/other fails with a message naming the repository
  // because she may read it; bob may read nothing and is told it does not exist.
  const Case cases[] = {
      {"ada", "git-receive-pack team/tools.git", ""},
      {"ada", "git-upload-pack team/other.git", ""},
      {"ada", "git-receive-pack team/other.git", "no write grant for repository team/other"},
      {"bob", "git-upload-pack team/tools.git", "no such repository"},
  };
  for (const Case& c : cases) {
    SshOptions options{f.root(), c.user, std::nullopt, handoff, "git"};
    Result<GitInvocation, std::string> r = authorize_ssh_command(options, c.command, now);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.user << " " << c.command << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.user << " " << c.command;
      EXPECT_EQ(r.error(), c.refusal);
    }
  }

  // An accounts line naming a missing file, and no ACL: an empty table,
  // which refuses everything.
  const std::string gone = f.write_handoff("gone", "accounts " + f.file("none.json") + "\n");
  // The push gets the same answer as the fetch, since a user without read access is not told that
  // the repository exists.
  for (const std::string command : {"git-upload-pack team/tools.git", "git-receive-pack team/tools.git"}) {
    Result<GitInvocation, std::string> r =
        authorize_ssh_command(SshOptions{f.root(), "ada", std::nullopt, gone, "git"}, command, now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no such repository");
  }

  // A damaged accounts file refuses fetches too.
  f.write("accounts #1.json", "{\"format_version\":2}");
  // The handoff is unchanged, so the accounts file must be read again on this call. Ada's read
  // grant for team/other stands in the intact ACL, yet the fetch is still refused: a broken source
  // is not skipped in favour of the other.
  Result<GitInvocation, std::string> r = authorize_ssh_command(
      SshOptions{f.root(), "ada", std::nullopt, handoff, "git"}, "git-upload-pack team/other.git", now);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(accounts + ": format_version 2 is newer", 0), 0u) << r.error();
}

}  // namespace
}  // namespace orvel::ssh
