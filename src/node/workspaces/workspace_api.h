// The workspace endpoints as the API dispatcher hands them on:
//
//   POST /api/workspace          check_workspace_allowance, then create_workspace
//   POST /api/workspace/archive  archive_workspace
//
// The dispatcher has checked the platform and the caller's grants and read
// the body under the API body limit.
//
// Creation, legacy form {"repo":"team/site","name":"fix-1"}: a working copy
// of the repository's HEAD commit at root/.orvel/workspaces/team/site/fix-1,
// its origin the node's own smart-HTTP address, recorded by a SetWorkspaceHead
// the node signs on "git/{user}".
//
// Creation, change-bound form: the same plus "base" (a full commit id),
// "owner", "change", "idempotency_key" and the owner's signed
// CreateAuthorization in an envelope (channel, payload_hex, key_id,
// signature_hex); recorded by a CreateChange. Repeating the same request
// answers the workspace that exists ("created":false, "reused":true) with
// the same seq and hash.
//
// Archive: moves a change-bound workspace to
// root/.orvel/archive/workspaces/owner/repo/name/<generation>, the generation
// being the digest text of the BLAKE3 of the change id, and records an
// ArchiveChange; a refused op moves the directory back.
//
// Both hold the repository's lock (repo_locks.h) from the moment the
// repository is found until the reply is built.
//
// A workspace the view holds is never created again, whether or not its
// directory is in place: the legacy form answers 409 "workspace already
// exists", the change-bound form its reconciliation or a workspace_state
// refusal. Only the change's owner ends a change's workspace (the archive).
//
// Under that lock creation claims its place in the caller's allowance
// (workspace_claim.h; the early check below counts only landed workspaces),
// clears a directory at the workspace's place that the view does not hold
// (a creation a kill cut left it), and copies into the hidden staging place
// root/.orvel/workspaces/team/site/.fix-1.new, renamed to the workspace's
// own place once its op has landed; a refused op removes the copy. What a
// kill leaves in between is settled at the next start (workspace_leftovers.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"

namespace orvel {

struct WorkspaceRequest {
  std::string root;      // the repository root
  std::string api_base;  // "{scheme}://127.0.0.1:{port}", the checkouts' origin
  std::string user;      // the authenticated user ("anon" without credentials)
  uint32_t workspace_limit = 0;  // the per-user limit that applies to this caller
};

// The allowance's refusal, or nothing when the caller may create one more,
// counting the caller's landed workspaces and those under way; the creation
// claims its place again under the repository's lock.
std::optional<ApiReply> check_workspace_allowance(const PlatformState& platform, const WorkspaceRequest& request,
                                                  std::string_view body);
ApiReply create_workspace(const PlatformState& platform, const WorkspaceRequest& request, std::string_view body);
ApiReply archive_workspace(const PlatformState& platform, const WorkspaceRequest& request, std::string_view body);

// The four keys of the change-bound form: true when any is missing, not a
// string, or empty.
bool advanced_fields_incomplete(const nlohmann::json& body);

}  // namespace orvel
