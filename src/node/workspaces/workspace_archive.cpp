/*
 * Turns an archive request into one directory move and one ArchiveChange, which the node signs
 * with the owner's signature inside. The handler checks the body alone first, then takes the
 * repository's lock and compares the request with the change the view holds. A change the view
 * already shows as archived is answered from disk and the log, with nothing moved or submitted.
 * Otherwise the authorization is checked, an archive of the older layout is put in place, the
 * directory is moved and the op submitted, and a refusal moves the directory back. The
 * ArchiveBinding built under the lock ties these steps together, its revision taken from the view
 * and not from the request.
 */
#include "node/workspaces/workspace_archive.h"

#include <nlohmann/json.hpp>

#include "common/crash_point.h"
#include "node/workspaces/provision_reply.h"
#include "node/workspaces/repo_locks.h"
#include "node/workspaces/request_body.h"
#include "node/workspaces/workspace_api.h"
#include "node/workspaces/workspace_authorizations.h"
#include "node/workspaces/workspace_ops.h"
#include "node/workspaces/workspace_paths.h"
#include "oplog/signatures.h"
#include "sequencer/sequencer_handle.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStateHint =
    "read GET /api/view and retry only with the exact durable binding, or choose a new workspace and change id";

// Used just for the checks on the body, which come before the lock, so a 400 from here means that
// disk and view were not consulted.
ApiReply malformed(std::string_view message, std::string_view hint) {
  return provision_error_reply(400, RefusalCode::MalformedRequest, message, hint);
}

ApiReply state_refusal(std::string_view message) {
  return provision_error_reply(409, RefusalCode::WorkspaceState, message, kStateHint);
}

// The op and its payload for a checked envelope.
std::string archive_payload(const OwnerEnvelope& envelope, const ArchiveBinding& binding) {
  // The encoding has to come out the same for the same envelope and binding: landed_archive_change
  // builds these bytes again to find the entry of an earlier attempt. The owner is the envelope's
  // channel, while the node signs the whole op on binding.channel.
  op::ArchiveChange kind;
  kind.id = binding.change_id;
  kind.workspace = binding.workspace;
  kind.prev_revision = binding.revision;
  kind.owner = envelope.channel;
  kind.owner_sig = envelope.witness;
  return encode_view_op(node_view_op(OpKind{std::move(kind)}, std::nullopt, std::nullopt));
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// A change id is only required to be non-empty, so it may hold a slash or be very long; its digest
// always makes a single path segment of fixed length.
std::string archive_generation_name(std::string_view change_id) {
  return digest_text(blake3_content_hash(change_id));
}

// Returns Ok when there is nothing to migrate. The caller holds the repository's lock, as the
// renames below rely on no other archive working in the same base.
Status<std::string> migrate_legacy_archive(const fs::path& archive_base, const PlatformState& platform,
                                           std::string_view workspace, std::string_view change_id) {
  // After a migration the clone sits one level deeper, so a repeated call finds no `.git` here and
  // ends at once.
  if (!exists_following_links(archive_base / ".git")) return Ok{};
  std::vector<std::string> prior;
  {
    // The view stays locked for the scan alone; the block ends before any rename.
    auto guard = platform.cells.view->lock();
    // With c1 archived and c2 active on the same workspace, archiving c2 collects just c1, which
    // must then own the old clone.
    for (const auto& [id, change] : guard.view().changes)
      if (change.workspace == workspace && !change.active_workspace && id != change_id) prior.push_back(id);
  }
  // With no earlier change, or with two, the clone's generation cannot be told, so the archive
  // stops before anything has moved.
  if (prior.size() != 1)
    return Err(std::string("legacy archive cannot be assigned to exactly one prior change generation"));
  const std::string generation = archive_generation_name(prior.front());
  // Named by the generation alone, so a name of any allowed length fits.
  const fs::path staging = archive_base.parent_path() / (".migrating-" + generation);
  if (exists_following_links(staging)) return Err(std::string("legacy archive migration temporary path already exists"));
  std::error_code ec;
  // A directory cannot be renamed into its own subdirectory, so the clone steps aside to a
  // sibling, the base is made anew, and the clone then moves in under its generation.
  fs::rename(archive_base, staging, ec);
  if (ec) return Err("stage legacy archive migration: " + error_text(ec));
  fs::create_directories(archive_base, ec);
  if (ec) {
    std::error_code ignored;
    // The clone goes back to where it was; an error here is dropped so that the reply names the
    // first failure.
    fs::rename(staging, archive_base, ignored);
    return Err("create versioned archive directory: " + error_text(ec));
  }
  fs::rename(staging, archive_base / generation, ec);
  if (ec) {
    std::error_code ignored;
    // The new base is still empty and has to go before the clone can take its name again.
    // fs::remove deletes no directory that has content.
    fs::remove(archive_base, ignored);
    fs::rename(staging, archive_base, ignored);
    return Err("finish legacy archive migration: " + error_text(ec));
  }
  return Ok{};
}

// Checks the authorization itself, so a caller needs no check beforehand. The error is a refusal
// text from the check or from the sequencer, and archive_workspace reads both with
// refusal_from_text.
Result<LandedOp, std::string> sequence_archive_change(const PlatformState& platform, const nlohmann::json& body,
                                                      const ArchiveBinding& binding) {
  Result<OwnerEnvelope, std::string> envelope =
      check_archive_authorization(body, binding.change_id, binding.workspace, binding.revision);
  if (!envelope) return Err(std::move(envelope.error()));
  std::string payload = archive_payload(*envelope, binding);
  // Signed before the payload is moved into the submission, since the signature covers these very
  // bytes.
  Witness witness = sign_payload(*platform.node_key, binding.channel, payload);
  SequencerReply reply = submit_to_sequencer(*platform.handle, binding.channel, std::move(payload), std::move(witness));
  if (const auto* landed = reply.as_accepted()) return LandedOp{landed->seq, landed->hash};
  return Err(reply.as_refused()->text);
}

// An authorization that does not check gives nothing instead of an error, so the retry's reply can
// still be built without the operation.
std::optional<LandedOp> landed_archive_change(const PlatformState& platform, const nlohmann::json& body,
                                              const ArchiveBinding& binding) {
  Result<OwnerEnvelope, std::string> envelope =
      check_archive_authorization(body, binding.change_id, binding.workspace, binding.revision);
  if (!envelope) return std::nullopt;
  return find_landed_entry(platform, binding.channel, archive_payload(*envelope, binding));
}

ApiReply archive_workspace(const PlatformState& platform, const WorkspaceRequest& request, std::string_view body_text) {
  // 1-5. The body and the binding it names.
  Result<nlohmann::json, std::string> parsed = parse_request_body(body_text);
  if (!parsed) {
    return malformed("request body is not valid JSON: " + parsed.error(),
                     "send repo, name, change, idempotency_key and an owner-signed archive authorization");
  }
  const nlohmann::json& body = *parsed;
  const std::string repo = string_member_or_empty(body, "repo");
  const std::string name = string_member_or_empty(body, "name");
  const std::string change_id = string_member_or_empty(body, "change");
  const std::string idempotency_key = string_member_or_empty(body, "idempotency_key");
  const std::string channel = string_member_or_empty(body, "channel");
  std::optional<RepoPieces> pieces = split_owner_repo(repo);
  if (!pieces) return malformed("repo must be owner/repo", "send a two-segment repository name");
  // These three strings become path segments below, so they are checked before any path is built.
  if (!valid_path_segment(pieces->owner) || !valid_path_segment(pieces->repo) || !valid_path_segment(name)) {
    return malformed("bad repo or workspace name",
                     "use non-hidden alphanumeric, dot, underscore or hyphen path segments");
  }
  if (name.size() > kMaxWorkspaceNameBytes) {
    return malformed("workspace name is longer than " + std::to_string(kMaxWorkspaceNameBytes) + " bytes",
                     "no workspace of a longer name exists; check the name");
  }
  if (change_id.empty() || idempotency_key.empty() || channel.empty()) {
    return malformed("archive requires non-empty change, idempotency_key and signed channel",
                     "retry with the exact binding returned by workspace creation and an owner-signed "
                     "ArchiveAuthorization payload");
  }
  const fs::path root(request.root);
  const WorkspacePlaces places = workspace_places(root, *pieces, name);
  // For repo "team/site" and name "fix-1" this is "team/site/fix-1", the form in which the view's
  // changes name their workspace.
  const std::string workspace = repo + "/" + name;
  const fs::path versioned = path_join_owned(places.archive_base, archive_generation_name(change_id));

  // 6. The repository's lock, to the end.
  RepoLockHandle handle = repo_lock_for(repo);
  // Declared after the handle and so destroyed before it. The change is looked up only under this
  // lock, so two archive requests for one repository cannot both find it active and move it.
  auto guard = lock_repo(handle);
  // Asked before anything moves, because a move has to be followed by an op.
  if (std::optional<ApiReply> unavailable = writer_stopped_reply(platform)) return std::move(*unavailable);

  // 7-8. The durable change.
  std::optional<ChangeRecord> change = find_change(platform, change_id);
  if (!change) return state_refusal("no durable change has the requested identity");
  // The change id alone is not enough: the channel must be the change's owner, and the workspace
  // and key must be those it was created with.
  if (change->owner != channel || change->workspace != workspace || change->idempotency_key != idempotency_key)
    return state_refusal("archive binding does not match the durable change channel, workspace and idempotency key");
  // Both ends of the later rename are checked, before either path is probed or used.
  for (const fs::path& place : {places.workspace, versioned}) {
    if (Status<std::string> inside = no_links_below_root(root, place); !inside)
      return disk_fault_reply("the workspace's place below the repository root cannot be used", inside.error());
  }
  // Taking the revision from the view means that an authorization signed for an earlier revision
  // no longer matches and is refused.
  ArchiveBinding binding{change_id, workspace, change->revision, workspace_git_channel(request.user)};

  // 9-11. Already archived: answer the retry. The log holds the archive, so
  // the name is free: whatever now stands at the workspace's directory is a
  // later workspace of that name, not this change's.
  if (!change->active_workspace) {
    std::optional<fs::path> candidate;
    if (exists_following_links(versioned)) {
      candidate = versioned;
    } else if (exists_following_links(places.archive_base / ".git")) {
      candidate = places.archive_base;
    }
    if (!candidate) return state_refusal("the change is archived but its filesystem state is inconsistent");
    nlohmann::json reply = {{"already_archived", true},
                            {"archived_path", candidate->string()},
                            {"change_id", change_id},
                            {"workspace", workspace}};
    // The reply is 200 even when no entry is found; "operation" is then left out.
    if (std::optional<LandedOp> landed = landed_archive_change(platform, body, binding)) {
      reply["operation"] = {{"already_applied", true}, {"hash", digest_text(landed->hash)}, {"seq", landed->seq}};
    }
    return ApiReply{200, reply_text(reply)};
  }

  // 12. The owner's word.
  Result<OwnerEnvelope, std::string> authorized =
      check_archive_authorization(body, change_id, workspace, change->revision);
  // The check's error is refusal JSON, read back here for its code: a payload that does not match
  // the change gives 409, an envelope or payload that does not decode gives 400.
  if (!authorized) {
    Refusal refusal = refusal_from_text(authorized.error());
    return ApiReply{static_cast<uint16_t>(refusal.code == "workspace_state" ? 409 : 400), refusal_body(refusal)};
  }
  // 13. An archive of the older layout first.
  if (Status<std::string> migrated = migrate_legacy_archive(places.archive_base, platform, workspace, change_id);
      !migrated)
    return api_error(500, migrated.error());
  // 14-16. The move, unless an earlier attempt made it.
  const bool archived = exists_following_links(versioned);
  const bool active = exists_following_links(places.workspace);
  // Exactly one of the two may exist. Both leave it open which is the workspace, and neither
  // leaves nothing to archive. The archive alone means an earlier attempt moved it, so only the op
  // remains to be recorded.
  if (archived == active)
    return state_refusal("the active workspace filesystem state does not match the durable view");
  if (active) {
    std::error_code ec;
    fs::create_directories(places.archive_base, ec);
    if (ec) return api_error(500, "create archive dir: " + error_text(ec));
    fs::rename(places.workspace, versioned, ec);
    if (ec) return api_error(500, "archive workspace: " + error_text(ec));
    crash_point("workspace-archive-moved");
  }
  // 17. The record; a refused op moves the workspace back. A stop before it
  // is durable leaves the move without its op: the next start moves the
  // workspace back (workspace_leftovers.h).
  Result<LandedOp, std::string> landed = sequence_archive_change(platform, body, binding);
  // This also undoes a move made by an earlier attempt, since the change is still active in the
  // view.
  if (!landed) {
    std::error_code ec;
    fs::rename(versioned, places.workspace, ec);
    if (!ec) return sequencer_refusal_reply(landed.error());
    // The workspace stays in its archive while the change is active, so the reply carries both
    // errors. A retry then finds the archive alone and goes straight to the op.
    nlohmann::json reply = {{"error", "sequencing failed and archive rollback failed: " + error_text(ec)},
                            {"sequencer_error", refusal_json(refusal_from_text(landed.error()))}};
    return ApiReply{500, reply_text(reply)};
  }
  // 18.
  nlohmann::json reply = {
      {"already_archived", false},
      {"archived_path", versioned.string()},
      {"change_id", change_id},
      {"operation", {{"hash", digest_text(landed->hash)}, {"seq", landed->seq}}},
      {"workspace", workspace},
  };
  return ApiReply{200, reply_text(reply)};
}

}  // namespace orvel
