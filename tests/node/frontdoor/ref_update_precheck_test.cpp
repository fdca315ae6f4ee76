// The ref-update pre-check of /api/git-update: a pusher who may only propose
// moves proposals under their own name and nothing else.
#include <gtest/gtest.h>

#include "node/access/acl.h"
#include "node/frontdoor/repo_routes.h"

namespace orvel {
namespace {

TEST(RefUpdatePrecheck, ProposersMoveOnlyTheirOwnProposals) {
  Result<AclTable, std::string> acl = parse_acl_text("pat team/site propose\nwes team/site write\n");
  ASSERT_TRUE(acl);
  const GrantTable grants = build_grant_table(*acl, 0);
  struct Case {
    const char* user;
    const char* refname;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"wes", "refs/heads/main", std::nullopt},
      {"wes", "refs/for/main/pat/x", std::nullopt},
      {"pat", "refs/for/main/pat/fix", std::nullopt},
      {"pat", "refs/for//main//pat/fix", std::nullopt},
      {"pat", "refs/heads/main",
       "`pat` may propose to team/site.git but not write refs/heads/main; push to refs/for/<branch>/pat/<topic> to "
       "open a review instead"},
      {"pat", "refs/for/main/wes/fix",
       "`pat` may propose to team/site.git only under their own name; push to refs/for/main/pat/<topic>"},
      {"pat", "refs/for/main", "`pat` may propose to team/site.git only under their own name; push to "
                               "refs/for/main/pat/<topic>"},
      {"pat", "refs/for/", "`pat` may propose to team/site.git only under their own name; push to "
                           "refs/for/<branch>/pat/<topic>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.refname);
    RefUpdate update;
    update.repo = "team/site.git";
    update.refname = c.refname;
    update.origin.user = c.user;
    EXPECT_EQ(ref_update_precheck(grants, update), c.refusal);
  }
}

}  // namespace
}  // namespace orvel
