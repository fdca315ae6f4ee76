// The SubmitterGrants of a request that came through the API: one user's
// write grants in the grants in force the request was given.
//
//   ACL: bob o/pub write      GrantTableSubmitter(table, "bob")
//     may_write_repository("o/pub")  -> true
//     may_write_repository("o/priv") -> false
//     may_write_node()               -> false
//
// As everywhere, a node grant never counts for a repository, nor a repository
// grant (`*` included) for the node.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "node/access/grant_table.h"
#include "sequencer/sequencer_request.h"

namespace orvel {

class GrantTableSubmitter final : public SubmitterGrants {
 public:
  // `grants` is the table the request was given; it is shared, never copied,
  // and outlives the request's decision.
  GrantTableSubmitter(std::shared_ptr<const GrantTable> grants, std::string user)
      : grants_(std::move(grants)), user_(std::move(user)) {}

  bool may_write_repository(std::string_view repository) const override;
  bool may_write_node() const override;

 private:
  std::shared_ptr<const GrantTable> grants_;
  std::string user_;
};

}  // namespace orvel
