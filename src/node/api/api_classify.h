// The grants a platform API request needs, worked out before it is handled.
// The same table tells which endpoints exist when an ACL is in force:
//
//   GET  /api/log...           @node read (auditor)
//   GET  /api/view...          none (the reply is narrowed to the caller's read grants)
//   GET  /api/reviews...       none (likewise)
//   GET  /api/repos            none (the handler narrows its own list)
//   GET  /api/ref-agreement    @node read
//   GET  /api/accounts         @node read
//   POST /api/repo             @node write
//   POST /api/submit           the op's requirement; @node write when the body is not JSON
//   POST /api/submit-batch     every op's requirement, duplicates dropped, first seen first;
//                              @node write without an `ops` array or with an empty one
//   POST /api/appeal, /api/prepare                                   none
//   POST /api/workspace, /api/workspace/archive                      write on `repo` (".git" removed)
//   POST /api/queue/run                                              own on `repo`
//   POST /api/accounts/{invite,revoke,request/grant,request/decline} @node write
//   POST /api/accounts/{redeem,passkey,passkey/remove}               none
// The first three GET rows compare a prefix of the target (a query may
// follow); every other row the whole target. Anything else does not exist.
//
// One op's requirement comes from its kind and the repository it names:
//
//   SetRef {name "team/app.git:refs/heads/main"}      write on team/app
//   PostComment {id "r1"} on a review whose target
//     ref is "team/app.git:refs/heads/main"           read on team/app
//   PostComment on a review the view does not hold   read on @node
//   BindKey                                          write on @node
//   a payload that is not hex of a ViewOp            write on @node
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/access/grant_table.h"

namespace orvel {

struct PlatformState;

// The target ref of the review with this id, or nothing when the view holds
// no such review or the review has none.
using ReviewTargetRef = std::function<std::optional<std::string>(std::string_view review_id)>;

// Looks reviews up in the platform's view, taking "view lock" for each look-up.
ReviewTargetRef review_target_lookup(const PlatformState& platform);

// `all` narrowed to what `user` may see: a review on a repository the user
// may not read is answered as one the view does not hold, so an op naming it
// is classified exactly as one naming an unknown id. Adds each id so
// answered to `hidden`. `grants` and `hidden` must outlive the look-up.
ReviewTargetRef visible_review_lookup(ReviewTargetRef all, const GrantTable& grants, std::string user,
                                      std::set<std::string, std::less<>>& hidden);

// The one requirement of one submitted op (an envelope as a JSON value).
std::vector<RequiredGrant> required_grants_of_op(const nlohmann::json& envelope, const ReviewTargetRef& reviews);
std::vector<RequiredGrant> required_grants_of_op(const nlohmann::json& envelope, const PlatformState& platform);

// The requirements of every element of a batch body's `ops`, merged.
std::vector<RequiredGrant> required_grants_of_batch(std::string_view body, const ReviewTargetRef& reviews);

// The requirements of a request, in check order, or nothing when the method
// and target name no endpoint.
std::optional<std::vector<RequiredGrant>> classify_api_request(std::string_view method, std::string_view target,
                                                               std::string_view body, const ReviewTargetRef& reviews);

}  // namespace orvel
