// The ops the node authors for workspaces, and the view lookups that workspace
// creation, its retries and the allowance make around them.
//
//   legacy workspace   SetWorkspaceHead {workspace, commit, prev = the view's head}
//                      scope: current_op_scope (this node, newest window entry)
//   change binding     CreateChange {id, owner, workspace, base_revision,
//                      idempotency_key, owner_sig, cone}; no scope, so the same
//                      request always signs the same bytes and a retry is
//                      recognised as the op that already landed
//
// Both are signed with the node key on the caller's git channel "git/{user}";
// the owner's assent travels inside CreateChange as owner_sig.
//
// Every lookup takes "view lock" for itself alone and returns owned copies;
// no lock is held while the sequencer is waited for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "view/materialized_view.h"

namespace orvel {

// "git/{user}": the channel the workspace endpoints sign on.
std::string workspace_git_channel(std::string_view user);

// Sequences SetWorkspaceHead for `head_hex`; nothing when it landed, else
// "bad head oid" or the sequencer's text unchanged.
Status<std::string> sequence_workspace_head(const PlatformState& platform, std::string_view workspace,
                                            std::string_view head_hex, std::string_view channel);

struct CreateChangeRequest {
  Witness owner_sig;
  std::vector<std::string> cone;
  std::string change_id;
  std::string owner;
  std::string workspace;
  std::string base_hex;
  std::string idempotency_key;
};

// The CreateChange op of a request; nothing when the base is no git oid.
std::optional<ViewOp> create_change_op(const CreateChangeRequest& request);

// Sequences the CreateChange; the landed entry, or the entry that already
// landed these exact signed bytes while it is still in the window, or
// "bad base revision" / the sequencer's text unchanged.
Result<LandedOp, std::string> sequence_create_change(const PlatformState& platform,
                                                    const CreateChangeRequest& request, std::string_view channel);

// The landed entry of exactly these signed bytes, while the window holds it.
// Takes "entries lock".
std::optional<LandedOp> find_landed_entry(const PlatformState& platform, std::string_view channel,
                                          std::string_view payload);

std::optional<ChangeRecord> find_change(const PlatformState& platform, std::string_view change_id);
// The first change, in id order, of `owner` with this idempotency key.
std::optional<std::pair<std::string, ChangeRecord>> find_change_by_idempotency_key(const PlatformState& platform,
                                                                                    std::string_view owner,
                                                                                    std::string_view key);
std::optional<ContentHash> find_workspace(const PlatformState& platform, std::string_view workspace);

// Plain lower-case hex of a git object id (codec 17 with 20 bytes, codec 18
// with 32); nothing for anything else.
std::optional<std::string> workspace_head_hex(const ContentHash& hash);

}  // namespace orvel
