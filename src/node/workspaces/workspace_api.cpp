#include "node/workspaces/workspace_api.h"

namespace orvel {

// Workspaces are not in this build yet: both endpoints answer as unknown ones.
std::optional<ApiReply> check_workspace_allowance(const PlatformState&, const WorkspaceRequest&, std::string_view) {
  return std::nullopt;
}

ApiReply create_workspace(const PlatformState&, const WorkspaceRequest&, std::string_view) {
  return api_error(404, "no such endpoint");
}

ApiReply archive_workspace(const PlatformState&, const WorkspaceRequest&, std::string_view) {
  return api_error(404, "no such endpoint");
}

}  // namespace orvel
