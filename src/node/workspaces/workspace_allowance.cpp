/*
 * Enforces the per-user workspace limit, where 0 means no limit. check_workspace_allowance only
 * reads the count and reserves nothing; claim_workspace_allowance counts again and records its
 * claim under one hold of the tally lock, so two creations cannot both take the last place. A
 * WorkspaceClaim keeps that entry counted until release() erases it.
 */
#include <nlohmann/json.hpp>

#include "node/workspaces/provision_reply.h"
#include "node/workspaces/request_body.h"
#include "node/workspaces/workspace_api.h"
#include "node/workspaces/workspace_claim.h"
#include "node/workspaces/workspace_ops.h"

namespace orvel {
namespace {

// The caller's workspaces: the landed ones on `channel` and the claims of
// creations under way on it, each workspace once. The caller holds "workspace
// tally lock".
uint64_t held_workspaces(const WorkspaceTallyCell& cell, std::string_view channel) {
  uint64_t held = 0;
  for (const auto& [name, owner] : cell.tally.owners)
    if (owner == channel) ++held;
  // A workspace can have landed while its claim is still there. With x and y landed and claims for
  // y and z, this loop adds only z, giving 3.
  for (const auto& [name, claimant] : cell.claims)
    if (claimant == channel && !cell.tally.owners.contains(name)) ++held;
  return held;
}

}  // namespace

ApiReply workspace_quota_reply(uint64_t held, uint32_t limit) {
  Refusal refusal = make_refusal(
      RefusalCode::QuotaExceeded,
      "you already hold " + std::to_string(held) + " workspaces, which is this node's per-user limit",
      "archive a workspace you are finished with (POST /api/workspace/archive) to free the allowance, or ask the "
      "operator to raise the limit");
  refusal.expected = "at most " + std::to_string(limit) + " workspaces";
  refusal.actual = std::to_string(held) + " workspaces";
  return ApiReply{403, refusal_body(refusal)};
}

std::optional<ApiReply> check_workspace_allowance(const PlatformState& platform, const WorkspaceRequest& request,
                                                  std::string_view body) {
  if (request.workspace_limit == 0) return std::nullopt;
  // The view is no count once the writer has stopped (provision_reply.h).
  if (std::optional<ApiReply> unavailable = writer_stopped_reply(platform)) return unavailable;
  Result<nlohmann::json, std::string> parsed = parse_request_body(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;  // the creation handler answers it
  auto repo = parsed->find("repo");
  auto name = parsed->find("name");
  if (repo == parsed->end() || name == parsed->end() || !repo->is_string() || !name->is_string()) return std::nullopt;
  const std::string workspace = repo->get<std::string>() + "/" + name->get<std::string>();
  // A retry of a workspace that exists never costs allowance.
  if (find_workspace(platform, workspace)) return std::nullopt;
  const std::string channel = workspace_git_channel(request.user);
  uint64_t held = 0;
  {
    // The count can change once this lock is dropped, so passing here is no reservation.
    std::lock_guard<std::mutex> hold(platform.cells.workspace_tally->mutex);
    held = held_workspaces(*platform.cells.workspace_tally, channel);
  }
  // With a limit of 3, holding 2 passes and holding 3 is refused.
  if (held < request.workspace_limit) return std::nullopt;
  return workspace_quota_reply(held, request.workspace_limit);
}

// An empty cell_ marks a claim that holds nothing, so the moved-from object's release() leaves the
// entry alone.
WorkspaceClaim::WorkspaceClaim(WorkspaceClaim&& other) noexcept
    : cell_(std::move(other.cell_)), workspace_(std::move(other.workspace_)) {
  other.cell_.reset();
}

WorkspaceClaim& WorkspaceClaim::operator=(WorkspaceClaim&& other) noexcept {
  // The target's own claim is given up first; without the self test, an object assigned to itself
  // would lose its claim.
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
    workspace_ = std::move(other.workspace_);
    other.cell_.reset();
  }
  return *this;
}

void WorkspaceClaim::release() {
  if (!cell_) return;
  {
    std::lock_guard<std::mutex> hold(cell_->mutex);
    cell_->claims.erase(workspace_);
  }
  // Reset after the lock is gone, as this may drop the last reference to the cell and with it the
  // mutex. The empty pointer makes a second call do nothing.
  cell_.reset();
}

Result<WorkspaceClaim, ApiReply> claim_workspace_allowance(const PlatformState& platform,
                                                           const WorkspaceRequest& request,
                                                           std::string_view workspace) {
  if (request.workspace_limit == 0) return WorkspaceClaim{};
  const std::string channel = workspace_git_channel(request.user);
  const std::shared_ptr<WorkspaceTallyCell>& cell = platform.cells.workspace_tally;
  std::lock_guard<std::mutex> hold(cell->mutex);
  // A landed or already claimed workspace takes no further place, so it passes with an empty
  // claim. Giving out a full one would let its release erase an entry that another creation put
  // there.
  if (cell->tally.owners.contains(workspace) || cell->claims.contains(workspace)) return WorkspaceClaim{};
  const uint64_t held = held_workspaces(*cell, channel);
  if (held >= request.workspace_limit) return Err(workspace_quota_reply(held, request.workspace_limit));
  cell->claims.emplace(std::string(workspace), channel);
  return WorkspaceClaim(cell, std::string(workspace));
}

}  // namespace orvel
