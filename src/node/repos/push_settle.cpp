#include "node/repos/push_settle.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "common/hex.h"
#include "common/utf8.h"
#include "node/platform/governance_services.h"
#include "node/platform/hook_callbacks.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"
#include "node/platform/push_journal.h"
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

namespace {

void say_not_moved_back(const std::string& key, const std::string& why) {
  std::fprintf(stderr, "orvel: git did not apply the push's update of %s, and moving it back in the log failed: %s\n",
               utf8_lossy(key).c_str(), utf8_lossy(why).c_str());
}

// Moves back in the log every update of `updates` (one repository's, in
// push order) that git does not hold while the log still holds what it asked
// for: one group, the last update first, then one attestation. Gives the
// keys moved back (in push order reversed) and prints a line for each that
// could not be.
std::vector<std::string> settle_updates(const PlatformState& platform, const GovernanceServices& services,
                                        const std::string& root, const std::vector<RefUpdate>& updates) {
  std::vector<std::string> moved;
  if (updates.empty()) return moved;
  // One push names one repository.
  Result<std::string, IoError> repo_dir = validate_repo_name(root, updates.front().repo);
  if (!repo_dir) return moved;
  std::optional<std::map<std::string, std::string>> in_git = git_refs(*repo_dir);
  if (!in_git) return moved;

  std::vector<OpKind> kinds;
  std::vector<std::string> keys;
  {
    ViewCell::Guard guard = platform.cells.view->lock();
    const std::map<std::string, ContentHash>& refs = guard.view().refs;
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
      if (auto found = refs.find(key); found != refs.end()) logged = found->second;
      const std::optional<ContentHash> asked = deleted ? std::nullopt : parse_git_oid(update.new_oid);
      if (logged != asked) continue;
      Result<OpKind, std::string> kind = ref_move_op(update);
      if (!kind) {
        say_not_moved_back(key, kind.error());
        continue;
      }
      kinds.push_back(std::move(*kind));
      keys.push_back(key);
    }
  }
  if (kinds.empty()) return moved;
  std::vector<Result<LandedOp, std::string>> back =
      sequence_push_group(platform, std::move(kinds), updates.front().origin);
  for (size_t i = 0; i < back.size(); ++i) {
    if (back[i]) {
      moved.push_back(keys[i]);
    } else {
      say_not_moved_back(keys[i], back[i].error());
    }
  }
  // One attestation for the whole settling, as for the push itself.
  if (!moved.empty()) services.attest_ref_state(platform);
  return moved;
}

}  // namespace

std::vector<std::string> settle_push(const PlatformState& platform, const GovernanceServices& services,
                                     const std::string& root, const std::string& push) {
  if (!platform.push_ledger || push.empty()) return {};
  std::vector<std::string> moved = settle_updates(platform, services, root, platform.push_ledger->take(push));
  for (const std::string& key : moved) {
    std::fprintf(stderr, "orvel: moved %s back in the log: git did not apply the push's update\n",
                 utf8_lossy(key).c_str());
  }
  return moved;
}

std::vector<LeftoverPush> settle_leftover_pushes(const PlatformState& platform, const GovernanceServices& services,
                                                 const std::string& root) {
  std::vector<LeftoverPush> out;
  std::optional<std::string> dir = push_journal_dir(platform);
  if (!dir) return out;
  for (JournalledPush& push : read_push_journals(*dir)) {
    LeftoverPush leftover;
    leftover.updates = push.updates.size();
    if (!push.updates.empty()) leftover.repo = push.updates.front().repo;
    // A push names one repository; a file that names more is none the node wrote.
    const bool one_repo = std::all_of(push.updates.begin(), push.updates.end(),
                                      [&](const RefUpdate& u) { return u.repo == leftover.repo; });
    if (one_repo) leftover.moved_back = settle_updates(platform, services, root, push.updates);
    remove_push_journal(push.path);
    out.push_back(std::move(leftover));
  }
  return out;
}

std::string leftover_push_lines(const std::vector<LeftoverPush>& pushes) {
  std::string text;
  for (const LeftoverPush& push : pushes) {
    text += "orvel: a push of " + std::to_string(push.updates) + " ref update(s) to " +
            (push.repo.empty() ? std::string("an unknown repository") : utf8_lossy(push.repo)) +
            " was cut off before git took it; " + std::to_string(push.moved_back.size()) +
            " of its refs moved back in the log\n";
  }
  return text;
}

}  // namespace orvel
