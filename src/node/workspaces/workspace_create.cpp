/*
 * Answers a request to make a workspace: it checks the body, takes the repository's lock, resolves
 * a commit, copies it to a staging directory, records an op, and then renames the copy into place.
 * A plain request starts at the repository's HEAD; a change-bound one names base, owner, change
 * and idempotency key, and must pass an authorization check. When a change-bound request finds its
 * workspace both held by the view and on disk, reconcile_workspace answers from the durable
 * records instead of copying again. The op is recorded before the rename, so a stop between them
 * leaves a staged copy that the next start can finish.
 */
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/crash_point.h"
#include "node/workspaces/checkout.h"
#include "node/workspaces/provision_reply.h"
#include "node/workspaces/repo_locks.h"
#include "node/workspaces/request_body.h"
#include "node/workspaces/workspace_api.h"
#include "node/workspaces/workspace_authorizations.h"
#include "node/workspaces/workspace_claim.h"
#include "node/workspaces/workspace_ops.h"
#include "node/workspaces/workspace_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDurableStateHint =
    "read GET /api/view and retry only with the exact durable binding, or choose a new workspace and change id";
constexpr std::string_view kBaseHint = "fetch the exact commit into the repository, then retry with its full object id";

// Used on git's output, which ends in a newline. Both positions are inclusive, hence the + 1: for
// " abc\n" b is 1 and e is 3, so three characters are kept. Text of only blanks gives an empty
// string, and once the first search has found something the second must too.
std::string trimmed(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

ApiReply state_refusal(std::string_view message) {
  return provision_error_reply(409, RefusalCode::WorkspaceState, message, kDurableStateHint);
}

// already_applied appears only when true, so a fresh creation's operation has just hash and seq.
nlohmann::json operation_value(const LandedOp& landed, bool already_applied) {
  nlohmann::json op = {{"hash", digest_text(landed.hash)}, {"seq", landed.seq}};
  if (already_applied) op["already_applied"] = true;
  return op;
}

// Filled only for the change-bound form; a plain request leaves all four strings empty.
struct AdvancedRequest {
  std::string base;
  std::string owner;
  std::string change;
  std::string idempotency_key;
};

// A repeated change-bound request whose workspace directory exists: the
// workspace is the answer when the view holds exactly this binding.
ApiReply reconcile_workspace(const PlatformState& platform, const std::string& workspace, const fs::path& directory,
                             const CreateGrant& grant, const ContentHash& base, const std::string& head,
                             const AdvancedRequest& request, const std::string& channel) {
  std::optional<ChangeRecord> change = find_change(platform, request.change);
  if (!change) return state_refusal("workspace directory exists without the requested durable change binding");
  // Both workspace and active_workspace must match, so a change that was bound to this workspace
  // but is no longer active in it is refused too.
  if (change->owner != request.owner || change->workspace != workspace || change->active_workspace != workspace ||
      change->base_revision != base || change->idempotency_key != request.idempotency_key)
    return state_refusal("workspace exists with a different base, owner, change or idempotency key");
  std::optional<ContentHash> current = find_workspace(platform, workspace);
  if (!current) return state_refusal("workspace directory and change exist but the active workspace head is missing");
  // The workspace head and the change's revision are two records of the same commit. The reply
  // reports both, so they must agree before either is given out.
  if (*current != change->revision)
    return state_refusal("workspace and change revisions disagree; refusing to guess which state is current");
  std::optional<std::string> head_hex = workspace_head_hex(*current);
  if (!head_hex) std::abort();  // "workspace revisions are verified Git oids"
  // Rebuilt from the request with the original base, not the current head. The sequencer
  // recognises a retry by identical signed bytes, and sequence_create_change then returns the
  // earlier landing. Another signature, cone or channel would make this a different op.
  CreateChangeRequest again{grant.owner_sig, grant.cone, request.change, request.owner, workspace, head,
                            request.idempotency_key};
  Result<LandedOp, std::string> landed = sequence_create_change(platform, again, channel);
  if (!landed) return sequencer_refusal_reply(landed.error());
  // base_revision is where the change began and head is where it stands now, so the two differ
  // once the change has moved on. There is no copy_ms because nothing was copied.
  nlohmann::json reply = {
      {"base_revision", digest_text(change->base_revision)},
      {"change_id", request.change},
      {"created", false},
      {"head", *head_hex},
      {"idempotency_key", request.idempotency_key},
      {"operation", operation_value(*landed, true)},
      {"owner", request.owner},
      {"path", directory.string()},
      {"reused", true},
      {"revision_id", digest_text(change->revision)},
      {"workspace", workspace},
  };
  return ApiReply{200, reply_text(reply)};
}

}  // namespace

bool advanced_fields_incomplete(const nlohmann::json& body) {
  for (const char* key : {"base", "owner", "change", "idempotency_key"}) {
    if (!body.is_object()) return true;
    auto it = body.find(key);
    // A null, a number or "" counts as missing. The type test must come before get_ref, which
    // throws when the value is not a string.
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

// The body, the names and the repository's presence are checked before the lock; the commit, the
// existing state, the copy and the record are handled under it. Each failure returns at once with
// its own reply, and the steps that change the disk come after the checks that can refuse the
// request.
ApiReply create_workspace(const PlatformState& platform, const WorkspaceRequest& request, std::string_view body_text) {
  // 1-4. The body and the names it gives.
  Result<nlohmann::json, std::string> parsed = parse_request_body(body_text);
  if (!parsed) return api_error(400, "bad json: " + parsed.error());
  const nlohmann::json& body = *parsed;
  const std::string repo = string_member_or_empty(body, "repo");
  const std::string name = string_member_or_empty(body, "name");
  std::optional<RepoPieces> pieces = split_owner_repo(repo);
  if (!pieces) return api_error(400, "repo must be owner/repo");
  // These three names become path components below the root, so they are checked before
  // workspace_places builds paths from them.
  if (!valid_path_segment(pieces->owner) || !valid_path_segment(pieces->repo) || !valid_path_segment(name))
    return api_error(400, "bad repo or workspace name");
  // The limit counts bytes, so a name with multi-byte characters reaches it with fewer characters.
  if (name.size() > kMaxWorkspaceNameBytes)
    return api_error(400, "workspace name is longer than " + std::to_string(kMaxWorkspaceNameBytes) + " bytes");
  // 5. The change-bound form: all four fields or none.
  const bool advanced = has_member(body, "base") || has_member(body, "owner") || has_member(body, "change") ||
                        has_member(body, "idempotency_key");
  // One field is enough to select the change-bound form. A body with only "owner" is refused here
  // rather than quietly treated as a plain request at HEAD.
  if (advanced && advanced_fields_incomplete(body)) {
    return provision_error_reply(
        400, RefusalCode::MalformedRequest,
        "advanced workspace creation requires non-empty base, owner, change and idempotency_key",
        "send all four fields, or omit all four to use the legacy HEAD-based request");
  }
  AdvancedRequest fields;
  if (advanced) {
    fields = {string_member_or_empty(body, "base"), string_member_or_empty(body, "owner"),
              string_member_or_empty(body, "change"), string_member_or_empty(body, "idempotency_key")};
  }
  // 6-7. The channel and the repository.
  const std::string channel = workspace_git_channel(request.user);
  const fs::path root(request.root);
  const WorkspacePlaces places = workspace_places(root, *pieces, name);
  if (!exists_following_links(places.bare / "HEAD")) return api_error(404, "no such repo");

  // 8. Everything below runs under the repository's lock.
  RepoLockHandle handle = repo_lock_for(repo);
  // The guard is declared after the handle and is therefore destroyed first, so the lock is
  // released while the handle still exists. Both last until the function returns, through the
  // copy, the record and the rename.
  auto guard = lock_repo(handle);
  // Asked after the wait for the lock, since the writer may have stopped in the meantime.
  if (std::optional<ApiReply> unavailable = writer_stopped_reply(platform)) return std::move(*unavailable);

  // 9. The commit.
  std::string head;
  std::optional<ContentHash> base_oid;
  if (!advanced) {
    // The ^{commit} suffix makes git follow HEAD to a commit or fail. In an empty repository HEAD
    // names a branch with no commit yet, so this is where that case ends.
    auto resolved = run_git_quiet({"rev-parse", "--verify", "HEAD^{commit}"}, places.bare);
    if (!resolved) return api_error(400, "repository has no commits");
    head = trimmed(*resolved);
  } else {
    // A branch name or a shortened id is refused: the authorization and the op are tied to one
    // exact commit.
    if (!parse_git_oid(fields.base)) {
      return provision_error_reply(400, RefusalCode::MalformedRequest,
                                   "base must be a full 40- or 64-character Git object id",
                                   "resolve the desired commit to its full object id and retry");
    }
    // The type is read without peeling. The id of an annotated tag prints "tag" and is refused
    // here, although the ^{commit} below would have followed it to a commit.
    auto type = run_git_quiet({"cat-file", "-t", fields.base}, places.bare);
    if (!type || trimmed(*type) != "commit") {
      return provision_error_reply(400, RefusalCode::MalformedRequest,
                                   "base does not name a commit in this repository", kBaseHint);
    }
    auto resolved = run_git_quiet({"rev-parse", "--verify", fields.base + "^{commit}"}, places.bare);
    if (!resolved) {
      return provision_error_reply(400, RefusalCode::MalformedRequest,
                                   "base does not resolve to a commit in this repository", kBaseHint);
    }
    head = trimmed(*resolved);
  }

  // 10. The names.
  const std::string workspace = repo + "/" + name;
  // The copy, the removal and the rename below act on these places, so the check must come before
  // them: a link under the root could lead them elsewhere.
  for (const fs::path& place : {places.template_, places.workspace, places.staging}) {
    if (Status<std::string> inside = no_links_below_root(root, place); !inside)
      return disk_fault_reply("the workspace's place below the repository root cannot be used", inside.error());
  }

  // 11. The owner's word, held against the request.
  std::optional<CreateGrant> grant;
  // Runs before the look at existing state, so a repeated request must pass the authorization as
  // well before it is told anything about the workspace.
  if (advanced) {
    base_oid = parse_git_oid(head);
    if (!base_oid) std::abort();  // "verified git oid": git printed it
    Result<CreateGrant, std::string> checked =
        check_create_authorization(body, fields.change, fields.owner, workspace, *base_oid, fields.idempotency_key);
    if (!checked) {
      Refusal refusal = refusal_from_text(checked.error());
      return ApiReply{static_cast<uint16_t>(refusal.code == "workspace_state" ? 409 : 400), refusal_body(refusal)};
    }
    grant = std::move(*checked);
  }

  // 12. What exists already. The view decides whether the workspace exists:
  // one it holds is never made again, whether or not its directory is in
  // place (a stop may have left it elsewhere for the start to settle), since
  // a new SetWorkspaceHead would take it, and the change bound to it, from
  // its holder. Under this lock no other creation or archive of the
  // repository is under way, so a directory the view does not hold is what
  // a creation cut by a kill left; it is cleared once this request is about
  // to make the workspace itself.
  const bool held = find_workspace(platform, workspace).has_value();
  const bool on_disk = exists_following_links(places.workspace);
  // With the view and the disk there are four cases. Held: a plain request gets 409; a
  // change-bound one is reconciled if the directory is there and refused below if it is not. Not
  // held: a directory on disk is cleared and the creation goes on, and with no directory it simply
  // goes on.
  if (held && !advanced) return api_error(409, "workspace already exists");
  // A plain request for a held workspace has already returned, so grant and base_oid are set here.
  if (on_disk && held)
    return reconcile_workspace(platform, workspace, places.workspace, *grant, *base_oid, head, fields, channel);
  // Refuses a change id already used for another workspace, and a key this owner has already spent
  // on another change, even though the requested workspace itself is new.
  if (advanced && (find_change(platform, fields.change) ||
                   find_change_by_idempotency_key(platform, fields.owner, fields.idempotency_key) || held)) {
    return state_refusal("the requested change, idempotency key or workspace already has a different durable state");
  }
  if (on_disk) {
    std::error_code ec;
    fs::remove_all(places.workspace, ec);
    if (ec) {
      return disk_fault_reply("a directory no op holds stands at the workspace's place and could not be removed",
                              "remove " + places.workspace.string() + ": " + ec.message() +
                                  "; remove it by hand, then the creation can be retried");
    }
  }

  // 13. The allowance, counted with every creation under way.
  Result<WorkspaceClaim, ApiReply> claim = claim_workspace_allowance(platform, request, workspace);
  // The claim is a local of the whole function, so it spans the copy and the recording that
  // follow.
  if (!claim) return std::move(claim.error());

  // 14. The checkout, into the staging place until the op has landed.
  Result<double, std::string> copy_ms =
      materialize_checkout(CheckoutPlaces{places.bare, places.template_, places.staging}, repo, head,
                           request.api_base);
  if (!copy_ms) return disk_fault_reply("the workspace's copy could not be made", copy_ms.error());

  // 15. The record; a refused op takes the copy away again, a landed one
  // puts it in place.
  std::optional<LandedOp> landed;
  // Gathers the refusal of either form, so the staging copy is cleaned up in one place.
  std::optional<std::string> refused;
  if (!advanced) {
    Status<std::string> recorded = sequence_workspace_head(platform, workspace, head, channel);
    if (!recorded) refused = std::move(recorded.error());
  } else {
    // The base sent is head, the id git printed for the verified commit. reconcile_workspace
    // passes the same value on a retry, which keeps the op's bytes alike.
    CreateChangeRequest create{grant->owner_sig, grant->cone, fields.change, fields.owner, workspace, head,
                               fields.idempotency_key};
    Result<LandedOp, std::string> recorded = sequence_create_change(platform, create, channel);
    if (recorded) {
      landed = *recorded;
    } else {
      refused = std::move(recorded.error());
    }
  }
  if (refused) {
    std::error_code ec;
    // A failed removal is ignored, since the sequencer's refusal is the answer that matters. A
    // copy left behind is settled by settle_workspace_leftovers at the next start.
    fs::remove_all(places.staging, ec);
    return sequencer_refusal_reply(*refused);
  }
  // From here the op is durable while the copy is still in staging. A stop at this point is the
  // case landed_copy recognises.
  crash_point("workspace-recorded");
  {
    std::error_code ec;
    fs::rename(places.staging, places.workspace, ec);
    // The op is not undone. Until the next start finishes the move, a retry gets 409, because the
    // view holds the workspace while its directory is absent.
    if (ec) {
      return api_error(500, "workspace " + workspace + " is recorded but its copy could not be put in place: " +
                                ec.message() + "; the node's next start puts it there");
    }
  }

  // 16. The answer.
  nlohmann::json reply = {
      {"copy_ms", *copy_ms},
      {"created", true},
      {"head", head},
      {"path", places.workspace.string()},
      {"workspace", workspace},
  };
  // landed and base_oid are set only in the change-bound form; sequence_workspace_head returns no
  // entry, so a plain reply has no operation.
  if (advanced) {
    reply["base_revision"] = digest_text(*base_oid);
    reply["change_id"] = fields.change;
    reply["idempotency_key"] = fields.idempotency_key;
    reply["operation"] = operation_value(*landed, false);
    reply["owner"] = fields.owner;
  }
  return ApiReply{200, reply_text(reply)};
}

}  // namespace orvel
