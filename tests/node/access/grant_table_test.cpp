#include "node/access/grant_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel {
namespace {

AclTable acl(const std::string& text) {
  Result<AclTable, std::string> t = parse_acl_text(text);
  if (!t) ADD_FAILURE() << t.error();
  return t ? *t : AclTable{};
}

GrantTable table_of(const std::string& text, uint64_t now = 0) {
  return build_grant_table(acl(text), now);
}

TEST(GrantsInForce, ADeadlineEndsTheGrantAtItsOwnSecond) {
  // The test clock is the `now` each build is given.
  const AclTable file = acl("alice acme/site write until=1000\nalice * read\n");
  const GrantTarget site = GrantTarget::repository("acme/site");
  struct Case {
    uint64_t now;
    bool write_in_force;
  } cases[] = {{0, true}, {998, true}, {999, true}, {1000, false}, {1001, false}, {UINT64_MAX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    GrantTable t = build_grant_table(file, c.now);
    EXPECT_EQ(acl_allows(t, "alice", site, GrantLevel::Write), c.write_in_force);
    EXPECT_TRUE(acl_allows(t, "alice", site, GrantLevel::Read));  // the `*` grant has no deadline
  }
}

TEST(GrantsInForce, AUserWhoseGrantsAllExpiredIsAbsent) {
  GrantTable t = table_of("alice a/b read until=5\nalice * own until=6\nbob a/b read\n", 6);
  EXPECT_EQ(t.grants_of("alice"), nullptr);
  EXPECT_EQ(t.users().count("alice"), 0u);
  ASSERT_NE(t.grants_of("bob"), nullptr);
  EXPECT_EQ(t.grants_of("bob")->size(), 1u);
}

// Each row: the grant a user holds; then, for every asked level and target, whether it passes.
TEST(GrantChecks, LevelTargetRepositoryMatrix) {
  struct Row {
    const char* grant;  // "<target> <level>" as in the ACL file
    // Highest level passing on acme/site, on other/repo and on the node; -1 for none.
    int site;
    int other;
    int node;
  };
  const Row rows[] = {
      {"acme/site read", 0, -1, -1},
      {"acme/site propose", 1, -1, -1},
      {"acme/site write", 2, -1, -1},
      {"acme/site own", 3, -1, -1},
      {"acme/site.git write", 2, -1, -1},
      {"* read", 0, 0, -1},
      {"* propose", 1, 1, -1},
      {"* own", 3, 3, -1},
      {"@node auditor", -1, -1, 0},
      {"@node write", -1, -1, 2},
  };
  const GrantLevel asked[] = {GrantLevel::Read, GrantLevel::Propose, GrantLevel::Write,
                              GrantLevel::Own};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.grant);
    GrantTable t = table_of(std::string("u ") + row.grant + "\n");
    for (GrantLevel level : asked) {
      int n = static_cast<int>(level);
      SCOPED_TRACE(n);
      EXPECT_EQ(acl_allows(t, "u", GrantTarget::repository("acme/site"), level), n <= row.site);
      EXPECT_EQ(acl_allows(t, "u", GrantTarget::repository("other/repo"), level), n <= row.other);
      EXPECT_EQ(acl_allows(t, "u", GrantTarget::node(), level), n <= row.node);
      EXPECT_EQ(acl_allows_repo(t, "u", "acme/site.git", level), n <= row.site);
      EXPECT_EQ(acl_allows_repo(t, "u", "acme/site", level), n <= row.site);
      // Names compare exactly: another case or a stray suffix is another repository.
      EXPECT_EQ(acl_allows_repo(t, "u", "Acme/site", level), n <= row.other);
      EXPECT_EQ(acl_allows_repo(t, "u", "acme/site.git.git", level), n <= row.other);
      // Another user holds nothing; `*` is never the target of a check.
      EXPECT_FALSE(acl_allows(t, "U", GrantTarget::repository("acme/site"), level));
      EXPECT_FALSE(acl_allows(t, "u", GrantTarget::every_repo(), level));
    }
  }
  EXPECT_FALSE(acl_allows(GrantTable{}, "u", GrantTarget::node(), GrantLevel::Auditor));
}

TEST(GrantChecks, RequireGrantRefusesWithStatusAndMessage) {
  GrantTable t = table_of(
      "reader acme/site read\n"
      "auditor @node auditor\n"
      "operator @node write\n"
      "writer acme/site write\n");
  const GrantTarget site = GrantTarget::repository("acme/site");
  struct Case {
    const char* user;
    GrantTarget target;
    GrantLevel level;
    std::optional<GrantRefusal> refusal;
  };
  const Case cases[] = {
      {"reader", site, GrantLevel::Read, std::nullopt},
      {"reader", site, GrantLevel::Write, GrantRefusal{403, "no write grant for repository acme/site"}},
      {"reader", site, GrantLevel::Propose, GrantRefusal{403, "no write grant for repository acme/site"}},
      {"reader", GrantTarget::repository("acme/other"), GrantLevel::Write,
       GrantRefusal{404, "no such repository"}},
      {"stranger", site, GrantLevel::Read, GrantRefusal{404, "no such repository"}},
      {"auditor", GrantTarget::node(), GrantLevel::Auditor, std::nullopt},
      {"auditor", GrantTarget::node(), GrantLevel::Write, GrantRefusal{403, "requires a node-wide grant"}},
      {"operator", GrantTarget::node(), GrantLevel::Write, std::nullopt},
      // A node grant is not a repository grant.
      {"operator", site, GrantLevel::Read, GrantRefusal{404, "no such repository"}},
      {"writer", GrantTarget::node(), GrantLevel::Auditor, GrantRefusal{403, "requires a node-wide grant"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.target.repo);
    Status<GrantRefusal> s = require_grant(t, c.user, c.target, c.level);
    ASSERT_EQ(s.ok(), !c.refusal.has_value());
    if (c.refusal) {
      EXPECT_EQ(s.error(), *c.refusal);
    }
  }
  EXPECT_TRUE(holds_node_write("operator", t));
  EXPECT_FALSE(holds_node_write("auditor", t));
  EXPECT_FALSE(holds_node_write("writer", t));

  // A list of requirements answers with the first refusal.
  const RequiredGrant needs[] = {{site, GrantLevel::Read}, {GrantTarget::node(), GrantLevel::Write},
                                 {GrantTarget::repository("x/y"), GrantLevel::Read}};
  Status<GrantRefusal> first = require_grants(t, "reader", needs);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), (GrantRefusal{403, "requires a node-wide grant"}));
  EXPECT_TRUE(require_grants(t, "operator", std::span<const RequiredGrant>(needs + 1, 1)).ok());
}

TEST(AccountGrants, FileAndAccountGrantsAreBothInForce) {
  const AclTable file = acl("alice acme/site read\ncarol @node auditor\n");
  const std::vector<AccountGrant> accounts = {
      {"alice", "acme/site write"},
      {"alice", "other/repo read until=100"},
      {"bob", "* propose"},
  };
  GrantsInForce g = build_grants_in_force(file, accounts, 50);
  ASSERT_TRUE(g.faults.empty());
  const GrantTable& t = *g.table;
  EXPECT_TRUE(acl_allows_repo(t, "alice", "acme/site", GrantLevel::Write));
  EXPECT_TRUE(acl_allows_repo(t, "alice", "other/repo", GrantLevel::Read));
  EXPECT_TRUE(acl_allows_repo(t, "bob", "any/repo", GrantLevel::Propose));
  EXPECT_TRUE(acl_allows(t, "carol", GrantTarget::node(), GrantLevel::Auditor));
  // File grants come first, account grants after them.
  EXPECT_EQ(*t.grants_of("alice"),
            (std::vector<LiveGrant>{{GrantTarget::repository("acme/site"), GrantLevel::Read},
                                    {GrantTarget::repository("acme/site"), GrantLevel::Write},
                                    {GrantTarget::repository("other/repo"), GrantLevel::Read}}));
  // Account deadlines count like the file's.
  GrantsInForce later = build_grants_in_force(file, accounts, 100);
  EXPECT_FALSE(acl_allows_repo(*later.table, "alice", "other/repo", GrantLevel::Read));
}

// Who signs on a channel is its user: the channel's own name, an account's
// bound channel, or any channel of an operator that is no account. A grant
// reaches the channel only through one of them.
TEST(ChannelGrants, AChannelHoldsWhatItsUserHolds) {
  const AclTable file = acl("ops1 web/app read\nbob web/app propose\ncarol other/x write\ndan * read\n"
                            "crew web/app write\nnodey @node auditor\n");
  // crew is an account that bound crew/laptop; ops1 is an operator of the auth file.
  GrantsInForce g = build_grants_in_force(file, {}, 0, AccountChannels{{"crew", {"crew/laptop"}}});
  const GrantTarget app = GrantTarget::repository("web/app");
  struct Case {
    const char* channel;
    GrantTarget target;
    GrantLevel level;
    bool holds;
  } cases[] = {
      {"ops1", app, GrantLevel::Read, true},
      {"ops1/agent-7", app, GrantLevel::Read, true},
      {"ops1/agent-7", app, GrantLevel::Propose, false},
      {"bob", app, GrantLevel::Read, true},
      {"bob", app, GrantLevel::Write, false},
      {"carol", app, GrantLevel::Read, false},  // a grant on another repository
      {"dan/bot", app, GrantLevel::Read, true},  // `*`
      {"crew/laptop", app, GrantLevel::Write, true},
      {"crew/stolen", app, GrantLevel::Read, false},  // an account answers only to its bound channel
      {"nodey", app, GrantLevel::Read, false},         // a node grant reaches no repository
      {"nodey", GrantTarget::node(), GrantLevel::Read, true},
      {"dan", GrantTarget::node(), GrantLevel::Read, false},  // nor a repository grant the node
      {"eve", app, GrantLevel::Read, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(channel_holds_grant(*g.table, c.channel, c.target, c.level), c.holds);
  }
}

TEST(AccountGrants, OneMalformedGrantIsLeftOutAloneWithItsLineNamed) {
  const AclTable file = acl("alice acme/site read\n");
  const std::vector<AccountGrant> accounts = {
      {"alice", "acme/site write"},
      {"bob", "acme/site wirte"},
      {"bob", "x/y read"},
      {"dave", "acme/site"},
      {"erin", "* read until=soon"},
  };
  GrantsInForce g = build_grants_in_force(file, accounts, 0);
  ASSERT_EQ(g.faults.size(), 3u);
  EXPECT_EQ(g.faults[0].user, "bob");
  EXPECT_EQ(g.faults[0].line, 2u);
  EXPECT_EQ(g.faults[0].message,
            "line 2: `wirte` is not a level; write `read`, `propose`, `write` or `own`");
  EXPECT_EQ(g.faults[1].line, 4u);
  EXPECT_EQ(g.faults[1].message,
            "line 4: `acme/site` is not a grant; write `<repo|*> <read|write>`, optionally "
            "followed by `until=<unix seconds>`");
  EXPECT_EQ(g.faults[2].message,
            "line 5: `soon` is not a unix-seconds deadline; `until=` takes a whole number");
  // Everyone else's account grants, and bob's good one, stay in force.
  EXPECT_TRUE(acl_allows_repo(*g.table, "alice", "acme/site", GrantLevel::Write));
  EXPECT_TRUE(acl_allows_repo(*g.table, "bob", "x/y", GrantLevel::Read));
  EXPECT_FALSE(acl_allows_repo(*g.table, "bob", "acme/site", GrantLevel::Read));
  EXPECT_EQ(g.table->grants_of("dave"), nullptr);
  EXPECT_EQ(g.table->grants_of("erin"), nullptr);
}

TEST(AccountGrants, NoNameOrGrantTextCanAddAGrantOfItsOwn) {
  // Each of these, rendered as "{user} {grant}" lines and parsed as one text,
  // would put a node-wide grant (or a grant for another user) in force.
  const std::vector<AccountGrant> accounts = {
      {"mallory", "@node write"},
      {"mallory", "acme/site read\nmallory @node write"},
      {"mallory", "acme/site read until=1 \n eve * own"},
      {"x acme/site read\nmallory @node write\ny", "acme/site read"},
      {"eve", "* own # \n@node write"},
  };
  GrantsInForce g = build_grants_in_force(AclTable{}, accounts, 0);
  EXPECT_FALSE(acl_allows(*g.table, "mallory", GrantTarget::node(), GrantLevel::Auditor));
  EXPECT_FALSE(acl_allows_repo(*g.table, "eve", "acme/site", GrantLevel::Read));
  EXPECT_EQ(g.table->grants_of("mallory"), nullptr);
  EXPECT_EQ(g.table->grants_of("x"), nullptr);
  // The odd user name is only ever a name: its one grant is its own.
  const std::string odd = "x acme/site read\nmallory @node write\ny";
  ASSERT_NE(g.table->grants_of(odd), nullptr);
  EXPECT_EQ(*g.table->grants_of(odd),
            (std::vector<LiveGrant>{{GrantTarget::repository("acme/site"), GrantLevel::Read}}));
  ASSERT_EQ(g.faults.size(), 4u);
  EXPECT_EQ(g.faults[0].message,
            "line 1: `@node` cannot be issued: node-wide authority stays in the ACL file (D36)");
  EXPECT_EQ(g.faults[3].line, 5u);
}

TEST(GrantsInForceCache, RebuildsOnlyWhenOneOfItsThreeValuesChanges) {
  GrantsInForceCache cache;
  int builds = 0;
  auto build = [&] {
    ++builds;
    return std::make_shared<const GrantTable>(table_of("u a/b read\n"));
  };
  std::shared_ptr<const GrantTable> first = cache.current({1, 0, 100}, build);
  EXPECT_EQ(cache.current({1, 0, 100}, build), first);
  EXPECT_EQ(builds, 1);
  for (GrantCacheKey changed : {GrantCacheKey{2, 0, 100}, GrantCacheKey{2, 1, 100},
                                GrantCacheKey{2, 1, 101}}) {
    std::shared_ptr<const GrantTable> again = cache.current(changed, build);
    EXPECT_NE(again, first);
    first = again;
  }
  EXPECT_EQ(builds, 4);
}

}  // namespace
}  // namespace orvel
