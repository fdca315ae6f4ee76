// The per-user workspace allowance, counted where a creation lands.
//
// check_workspace_allowance (workspace_api.h) answers early from the landed
// workspaces alone, so racing creations can all pass it. The creation handler
// therefore claims its workspace again under the repository's lock, before
// any checkout, with claim_workspace_allowance: under "workspace tally lock"
// it counts the caller's workspaces as the landed ones on the caller's git
// channel together with the claims of creations still under way on that
// channel (each workspace once), and records its own claim only when that
// count is below the limit. The claim is held until the creation's op has
// landed (the tally then names the workspace) or been refused, so at no
// moment do the caller's landed and pending workspaces exceed the limit,
// whatever the number of concurrent requests and repositories.
//
//   Result<WorkspaceClaim, ApiReply> claim = claim_workspace_allowance(platform, request, "team/site/fix-1");
//   if (!claim) return claim.error();   // 403 quota_exceeded
//   ... checkout, sequence the op ...   // the claim is released when it goes
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"
#include "node/workspaces/workspace_api.h"

namespace orvel {

// One creation's place in the allowance; releases it when destroyed. Empty
// (holds nothing) when no limit applies or the workspace is already landed.
class WorkspaceClaim {
 public:
  WorkspaceClaim() = default;
  WorkspaceClaim(std::shared_ptr<WorkspaceTallyCell> cell, std::string workspace)
      : cell_(std::move(cell)), workspace_(std::move(workspace)) {}
  WorkspaceClaim(WorkspaceClaim&& other) noexcept;
  WorkspaceClaim& operator=(WorkspaceClaim&& other) noexcept;
  WorkspaceClaim(const WorkspaceClaim&) = delete;
  WorkspaceClaim& operator=(const WorkspaceClaim&) = delete;
  ~WorkspaceClaim() { release(); }

  bool holds() const { return cell_ != nullptr; }

 private:
  void release();

  std::shared_ptr<WorkspaceTallyCell> cell_;
  std::string workspace_;
};

// Claims `workspace` (owner/repo/name) for the caller, or the 403
// quota_exceeded reply of check_workspace_allowance with the count that
// includes the creations under way. Nothing is claimed (an empty claim) when
// request.workspace_limit is 0, when the tally already names the workspace (a
// retry never costs allowance), or when another creation has claimed it.
Result<WorkspaceClaim, ApiReply> claim_workspace_allowance(const PlatformState& platform,
                                                           const WorkspaceRequest& request,
                                                           std::string_view workspace);

// The allowance's refusal for `held` workspaces against `limit`.
ApiReply workspace_quota_reply(uint64_t held, uint32_t limit);

}  // namespace orvel
