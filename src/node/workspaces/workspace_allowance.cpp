#include <nlohmann/json.hpp>

#include "node/workspaces/provision_reply.h"
#include "node/workspaces/request_body.h"
#include "node/workspaces/workspace_api.h"
#include "node/workspaces/workspace_ops.h"

namespace orvel {

std::optional<ApiReply> check_workspace_allowance(const PlatformState& platform, const WorkspaceRequest& request,
                                                  std::string_view body) {
  if (request.workspace_limit == 0) return std::nullopt;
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
    std::lock_guard<std::mutex> hold(platform.cells.workspace_tally->mutex);
    for (const auto& [name_, owner] : platform.cells.workspace_tally->tally.owners)
      if (owner == channel) ++held;
  }
  if (held < request.workspace_limit) return std::nullopt;
  Refusal refusal = make_refusal(
      RefusalCode::QuotaExceeded,
      "you already hold " + std::to_string(held) + " workspaces, which is this node's per-user limit",
      "archive a workspace you are finished with (POST /api/workspace/archive) to free the allowance, or ask the "
      "operator to raise the limit");
  refusal.expected = "at most " + std::to_string(request.workspace_limit) + " workspaces";
  refusal.actual = std::to_string(held) + " workspaces";
  return ApiReply{403, refusal_body(refusal)};
}

}  // namespace orvel
