/*
 * Builds the node's workspace ops, submits them, and looks up changes and workspaces in the view.
 * Both writers turn a hex id into a ContentHash first and refuse text that is not one.
 * SetWorkspaceHead goes through sequence_node_op, while CreateChange is encoded, signed and
 * submitted here so that a refusal can be searched for an earlier landing. Each view lookup locks
 * for its own call only, so two in a row may see different states unless the caller keeps writers
 * out.
 */
#include "node/workspaces/workspace_ops.h"

#include "oplog/signatures.h"
#include "sequencer/sequencer_handle.h"
#include "view/op_encode.h"

namespace orvel {

std::string workspace_git_channel(std::string_view user) { return "git/" + std::string(user); }

Status<std::string> sequence_workspace_head(const PlatformState& platform, std::string_view workspace,
                                            std::string_view head_hex, std::string_view channel) {
  std::optional<ContentHash> head = parse_git_oid(head_hex);
  if (!head) return Err(std::string("bad head oid"));
  // Read just before the op is built, with no lock kept until it lands. For a new workspace prev
  // is empty.
  std::optional<ContentHash> prev = find_workspace(platform, workspace);
  op::SetWorkspaceHead kind{std::string(workspace), std::move(*head), std::move(prev)};
  ViewOp op = node_view_op(OpKind{std::move(kind)}, current_op_scope(platform), std::nullopt);
  Result<LandedOp, std::string> landed = sequence_node_op(platform, channel, op);
  if (!landed) return Err(std::move(landed.error()));
  return Ok{};
}

std::optional<ViewOp> create_change_op(const CreateChangeRequest& request) {
  std::optional<ContentHash> base = parse_git_oid(request.base_hex);
  if (!base) return std::nullopt;
  op::CreateChange kind;
  kind.id = request.change_id;
  kind.owner = request.owner;
  kind.workspace = request.workspace;
  kind.base_revision = std::move(*base);
  kind.idempotency_key = request.idempotency_key;
  kind.owner_sig = request.owner_sig;
  kind.cone = request.cone;
  // Neither optional argument is filled. A scope taken from the log, as in
  // sequence_workspace_head, would change between attempts and make a retry's bytes differ.
  return node_view_op(OpKind{std::move(kind)}, std::nullopt, std::nullopt);
}

// A new landing and an earlier one come back in the same form, so the caller must know which it
// expects; reconcile_workspace marks its answer as already applied itself.
Result<LandedOp, std::string> sequence_create_change(const PlatformState& platform,
                                                    const CreateChangeRequest& request, std::string_view channel) {
  std::optional<ViewOp> op = create_change_op(request);
  if (!op) return Err(std::string("bad base revision"));
  // Encoded once: the signature and the submission must cover the very same bytes.
  std::string payload = encode_view_op(*op);
  Witness witness = sign_payload(*platform.node_key, channel, payload);
  SequencerReply reply = submit_to_sequencer(*platform.handle, channel, payload, std::move(witness));
  if (const auto* landed = reply.as_accepted()) return LandedOp{landed->seq, landed->hash};
  // A retry of a creation whose answer was lost: the decider refuses the
  // same bytes as a duplicate, and the earlier landing, durable by then, is
  // the answer.
  if (const std::optional<EarlierLanding>& earlier = reply.as_refused()->earlier) {
    return LandedOp{earlier->seq, earlier->hash};
  }
  // Reached only for a refusal with no earlier landing, so its text goes to the caller unchanged.
  return Err(reply.as_refused()->text);
}

std::optional<LandedOp> find_landed_entry(const PlatformState& platform, std::string_view channel,
                                          std::string_view payload) {
  // Computed before the lock is taken, which keeps the hashing out of the time the window is held.
  const ContentHash digest = signed_digest(channel, payload);
  // Held to the end, because entry points into the window and is read until the return.
  std::lock_guard<std::mutex> hold(platform.cells.window->mutex);
  const RecentEntriesWindow& window = platform.cells.window->window;
  std::optional<uint64_t> seq = window.seq_of_signed_digest(digest);
  if (!seq) return std::nullopt;
  const OpEntry* entry = window.find_seq(*seq);
  if (!entry) {
    // Indexed, its bytes no longer held (the window's byte budget): the
    // signed digest names exactly these bytes on this channel.
    std::optional<ContentHash> hash = window.hash_of_seq(*seq);
    if (!hash) return std::nullopt;
    return LandedOp{*seq, std::move(*hash)};
  }
  // While the bytes are held they are compared in full, so a matching digest alone is not enough.
  // The entry's workspace field is what carries the channel here.
  if (entry->workspace != channel || entry->payload != payload) return std::nullopt;
  return LandedOp{*seq, entry_hash(*entry)};
}

std::optional<ChangeRecord> find_change(const PlatformState& platform, std::string_view change_id) {
  auto guard = platform.cells.view->lock();
  const auto& changes = guard.view().changes;
  auto it = changes.find(std::string(change_id));
  if (it == changes.end()) return std::nullopt;
  // The record is copied while the guard still holds the view, so the caller may keep it after the
  // lock is gone.
  return it->second;
}

std::optional<std::pair<std::string, ChangeRecord>> find_change_by_idempotency_key(const PlatformState& platform,
                                                                                    std::string_view owner,
                                                                                    std::string_view key) {
  auto guard = platform.cells.view->lock();
  const MaterializedView& view = guard.view();
  const auto* ids = view.changes_with_idempotency_key(owner, key);
  if (!ids) return std::nullopt;
  for (const std::string& id : *ids) {
    auto it = view.changes.find(id);
    // The index only proposes ids; owner and key are checked again on the record itself. An id
    // with no record is skipped, and the same key under another owner does not match.
    if (it != view.changes.end() && it->second.owner == owner && it->second.idempotency_key == key)
      return std::make_pair(id, it->second);
  }
  return std::nullopt;
}

std::optional<ContentHash> find_workspace(const PlatformState& platform, std::string_view workspace) {
  auto guard = platform.cells.view->lock();
  const auto& workspaces = guard.view().workspaces;
  auto it = workspaces.find(std::string(workspace));
  if (it == workspaces.end()) return std::nullopt;
  // The value is a ContentHash; callers that need text pass it to workspace_head_hex.
  return it->second;
}

std::optional<std::string> workspace_head_hex(const ContentHash& hash) {
  // Codec and length must agree: 20 bytes give 40 hex digits and 32 give 64. A SHA-1 codec with a
  // 32-byte digest matches neither test and gives nothing.
  const bool sha1 = hash.codec == kCodecGitSha1 && hash.digest.size() == 20;
  const bool sha256 = hash.codec == kCodecGitSha256 && hash.digest.size() == 32;
  if (!sha1 && !sha256) return std::nullopt;
  return git_oid_hex(hash);
}

}  // namespace orvel
