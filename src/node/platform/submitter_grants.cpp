/*
 * Answers each write check by asking acl_allows for the Write level on a repository or the node;
 * without a grant table both answers are false.
 */
#include "node/platform/submitter_grants.h"

namespace orvel {

bool GrantTableSubmitter::may_write_repository(std::string_view repository) const {
  return grants_ && acl_allows(*grants_, user_, GrantTarget::repository(std::string(repository)), GrantLevel::Write);
}

bool GrantTableSubmitter::may_write_node() const {
  return grants_ && acl_allows(*grants_, user_, GrantTarget::node(), GrantLevel::Write);
}

}  // namespace orvel
