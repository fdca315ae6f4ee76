// The ref-update pre-check of /api/git-update: a pusher who may only propose
// moves proposals under their own name and nothing else, and one who holds
// neither grant as the hook calls (revoked, lowered to read, or to another
// repository) moves nothing, a proposal under their own name included.
#include <gtest/gtest.h>

#include "node/access/acl.h"
#include "node/frontdoor/repo_routes.h"

namespace orvel {
namespace {

TEST(RefUpdatePrecheck, ProposersMoveOnlyTheirOwnProposals) {
  Result<AclTable, std::string> acl = parse_acl_text(
      "pat team/site propose\nwes team/site write\nrea team/site read\nota other/site write\n");
  ASSERT_TRUE(acl);
  const GrantTable grants = build_grant_table(*acl, 0);
  auto no_grant = [](const std::string& user) -> std::optional<std::string> {
    return "`" + user +
           "` holds no grant to push to team/site.git now (it was revoked or lowered while the push was under way); "
           "ask the repository's owner for a propose or write grant, then push again";
  };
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
      {"rea", "refs/for/main/rea/fix", no_grant("rea")},
      {"ota", "refs/for/main/ota/fix", no_grant("ota")},
      {"gone", "refs/for/main/gone/fix", no_grant("gone")},
      {"gone", "refs/heads/main", no_grant("gone")},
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
