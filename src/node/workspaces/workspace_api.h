// The workspace endpoints as the API dispatcher hands them on:
//
//   POST /api/workspace          check_workspace_allowance, then create_workspace
//   POST /api/workspace/archive  archive_workspace
//
// The dispatcher has checked the platform and the caller's grants and read
// the body under the API body limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"

namespace orvel {

struct WorkspaceRequest {
  std::string root;      // the repository root
  std::string api_base;  // "{scheme}://127.0.0.1:{port}", the checkouts' origin
  std::string user;      // the authenticated user ("anon" without credentials)
  uint32_t workspace_limit = 0;  // the per-user limit that applies to this caller
};

// The allowance's refusal, or nothing when the caller may create one more.
std::optional<ApiReply> check_workspace_allowance(const PlatformState& platform, const WorkspaceRequest& request,
                                                  std::string_view body);
ApiReply create_workspace(const PlatformState& platform, const WorkspaceRequest& request, std::string_view body);
ApiReply archive_workspace(const PlatformState& platform, const WorkspaceRequest& request, std::string_view body);

}  // namespace orvel
