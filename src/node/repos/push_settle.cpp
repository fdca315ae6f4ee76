#include "node/repos/push_settle.h"

#include <sodium.h>

#include <cstdio>
#include <map>
#include <optional>

#include "common/hex.h"
#include "common/utf8.h"
#include "node/platform/governance_services.h"
#include "node/platform/hook_callbacks.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"
#include "node/platform/push_ledger.h"
#include "node/repos/ref_agreement.h"
#include "node/repos/repo_names.h"
#include "oplog/content_hash.h"

namespace orvel {

std::string make_push_id() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::vector<std::string> settle_push(const PlatformState& platform, const GovernanceServices& services,
                                     const std::string& root, const std::string& push) {
  std::vector<std::string> moved;
  if (!platform.push_ledger || push.empty()) return moved;
  const std::vector<RefUpdate> updates = platform.push_ledger->take(push);
  if (updates.empty()) return moved;
  // One push names one repository.
  Result<std::string, IoError> repo_dir = validate_repo_name(root, updates.front().repo);
  if (!repo_dir) return moved;
  std::optional<std::map<std::string, std::string>> in_git = git_refs(*repo_dir);
  if (!in_git) return moved;

  for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
    const RefUpdate& update = *it;
    const std::string key = update.repo + ":" + update.refname;
    const bool deleted = is_zero_oid(update.new_oid);
    auto git_value = in_git->find(update.refname);
    const bool applied = deleted ? git_value == in_git->end()
                                 : git_value != in_git->end() && git_value->second == update.new_oid;
    if (applied) continue;
    // The log still holds what the push asked for (the hook did not retract it)?
    std::optional<ContentHash> logged;
    {
      ViewCell::Guard guard = platform.cells.view->lock();
      auto found = guard.view().refs.find(key);
      if (found != guard.view().refs.end()) logged = found->second;
    }
    const std::optional<ContentHash> asked = deleted ? std::nullopt : parse_git_oid(update.new_oid);
    if (logged != asked) continue;
    Result<LandedOp, std::string> back = [&]() -> Result<LandedOp, std::string> {
      Result<OpKind, std::string> kind = ref_move_op(update);
      if (!kind) return Err(std::move(kind.error()));
      return sequence_push_op(platform, std::move(*kind), update.origin);
    }();
    if (!back) {
      std::fprintf(stderr, "orvel: git did not apply the push's update of %s, and moving it back in the log failed: %s\n",
                   utf8_lossy(key).c_str(), utf8_lossy(back.error()).c_str());
      continue;
    }
    std::fprintf(stderr, "orvel: moved %s back in the log: git did not apply the push's update\n",
                 utf8_lossy(key).c_str());
    moved.push_back(key);
  }
  // One attestation for the whole settling, as for the push itself.
  if (!moved.empty()) services.attest_ref_state(platform);
  return moved;
}

}  // namespace orvel
