// The steps of POST /api/workspace/archive (workspace_api.h) that tests and
// the handler share.
//
// On disk a change-bound workspace moves from its active directory to its
// versioned archive, one subdirectory per archived change generation:
//
//   root/.orvel/archive/workspaces/owner/repo/name/1e-<blake3 of the change id>
//
// Older nodes kept one archive per workspace, the archive base itself being
// the clone (it holds `.git`); such a legacy archive is moved into the
// generation directory of the one earlier archived change of that workspace
// before a new generation is added beside it.
//
// The move comes before the ArchiveChange is recorded. A stop in between
// leaves a change the log holds as active whose workspace is in its archive;
// the next start moves it back (workspace_leftovers.h), so the log decides
// and the owner's retry archives it again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"

namespace orvel {

// The digest text of the BLAKE3-256 of the change id.
std::string archive_generation_name(std::string_view change_id);

Status<std::string> migrate_legacy_archive(const std::filesystem::path& archive_base, const PlatformState& platform,
                                           std::string_view workspace, std::string_view change_id);

struct ArchiveBinding {
  std::string change_id;
  std::string workspace;
  ContentHash revision;  // the durable change's current revision
  std::string channel;   // the git channel the node signs on
};

// Checks the owner's authorization, then builds, signs and sequences the
// ArchiveChange; the landed entry or the refusal text.
Result<LandedOp, std::string> sequence_archive_change(const PlatformState& platform, const nlohmann::json& body,
                                                      const ArchiveBinding& binding);

// The entry that landed this request's ArchiveChange, while the window holds
// it; nothing when it does not or the authorization does not check.
std::optional<LandedOp> landed_archive_change(const PlatformState& platform, const nlohmann::json& body,
                                              const ArchiveBinding& binding);

}  // namespace orvel
