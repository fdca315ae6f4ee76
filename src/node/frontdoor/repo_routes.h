// The repository endpoints of the platform API and the pre-receive hook's
// callbacks, as the API dispatcher hands them on:
//
//   GET  /api/repos           list_repos (narrowed by the caller's read grants)
//   GET  /api/ref-agreement   check_ref_agreement      (ACL: auditor on @node)
//   POST /api/repo            create_repo              (ACL: write on @node)
//   POST /api/git-update      record_pushed_refs (a whole push) or
//                             record_pushed_ref (one update)   (internal only)
//   POST /api/git-abort       record_ref_move          (internal only)
//
// Targets are compared whole. The API dispatcher has checked that the
// platform is on and read the body under the API body limit (the hook body
// limit for the internal callbacks). With an ACL, every update of a
// /api/git-update first passes the ref-update pre-check (the first that
// fails refuses the whole push, 403 naming its ref in `refname`): a
// pusher who may not write the repository may only move refs/for/<branch>/
// <own name>/... proposals, so a propose grant, which lets git accept the
// push, never moves a branch; and one who holds neither grant when the hook
// calls (the account revoked, the ACL line lowered while the pack uploaded)
// moves nothing.
#pragma once

#include <optional>
#include <string>

#include "node/access/grant_table.h"
#include "node/frontdoor/request_context.h"
#include "node/platform/api_reply.h"
#include "node/platform/hook_callbacks.h"

namespace orvel {

// The reply when the method and target are one of the endpoints above;
// nothing otherwise. `check_grants` is none for an internal request; the
// platform must be on (ctx.platform set).
std::optional<ApiReply> route_repo_api(const RequestContext& ctx, std::string_view method, std::string_view target,
                                       const std::string& user, const GrantTable* check_grants,
                                       const std::string& body);

// The 403 text of the ref-update pre-check, or nothing when the update may
// proceed. `grants` are the grants in force.
std::optional<std::string> ref_update_precheck(const GrantTable& grants, const RefUpdate& update);

}  // namespace orvel
