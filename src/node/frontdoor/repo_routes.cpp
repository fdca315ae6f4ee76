/*
 * Serves the repository part of the JSON API: the list, the ref-agreement report, creation, and
 * the git-update and git-abort posts that record ref moves. route_repo_api matches method and
 * target, tests node-level grants where they apply, then runs the one matching branch. A
 * git-update first passes ref_update_precheck, for each of its refs, and is recorded only if none
 * is refused. A successful creation or a push without a push id also asks for a commit graph
 * refresh when that keeper is present.
 */
#include "node/frontdoor/repo_routes.h"

#include "node/http/client_hangup.h"

#include <nlohmann/json.hpp>

#include "node/http/client_hangup.h"
#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"
#include "node/platform/refusal.h"
#include "node/repos/ref_agreement.h"
#include "node/repos/ref_agreement_monitor.h"
#include "node/repos/repo_scan.h"
#include "node/repos/repo_setup.h"

namespace orvel {

// Returns nothing when the update is not refused, otherwise the message for the pusher. Write
// access passes for any ref; propose access passes only for refs/for/<branch>/<user>, with or
// without more after it.
std::optional<std::string> ref_update_precheck(const GrantTable& grants, const RefUpdate& update) {
  if (update.repo.empty() || update.refname.empty()) return std::nullopt;
  const std::string& user = update.origin.user;
  if (acl_allows_repo(grants, user, update.repo, GrantLevel::Write)) return std::nullopt;
  // The grants are those in force when the hook calls, not when the push
  // began: an account revoked or an ACL line lowered while the pack uploaded
  // no longer proposes.
  if (!acl_allows_repo(grants, user, update.repo, GrantLevel::Propose)) {
    return "`" + user + "` holds no grant to push to " + update.repo +
           " now (it was revoked or lowered while the push was under way); ask the repository's owner for a " +
           "propose or write grant, then push again";
  }
  if (update.refname.starts_with("refs/for/")) {
    std::vector<std::string> pieces;
    // "refs/for/" is 9 characters long. For "refs/for/main/u1/fix" the rest is "main/u1/fix", the
    // pieces are main, u1 and fix, and the push passes if the user is u1. Empty pieces are
    // dropped, so "main//u1" reads like "main/u1".
    std::string_view rest = std::string_view(update.refname).substr(9);
    size_t start = 0;
    for (;;) {
      size_t slash = rest.find('/', start);
      std::string_view piece = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!piece.empty()) pieces.emplace_back(piece);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (pieces.size() >= 2 && pieces[1] == user) return std::nullopt;
    // A bare "refs/for/" leaves no pieces, so the advice shows a placeholder instead of reading
    // pieces[0] of an empty vector.
    const std::string branch = pieces.empty() ? "<branch>" : pieces[0];
    return "`" + user + "` may propose to " + update.repo + " only under their own name; push to refs/for/" + branch +
           "/" + user + "/<topic>";
  }
  return "`" + user + "` may propose to " + update.repo + " but not write " + update.refname +
         "; push to refs/for/<branch>/" + user + "/<topic> to open a review instead";
}

// Nothing means the request is not one of these routes and the caller must look further. Targets
// are compared whole, so "/api/repos?x=1" does not match. ctx.platform must be set for the
// agreement and git routes, and its governance for the git routes, since they are dereferenced
// without a test.
std::optional<ApiReply> route_repo_api(const RequestContext& ctx, std::string_view method, std::string_view target,
                                       const std::string& user, const GrantTable* check_grants,
                                       const std::string& body) {
  const bool get = method == "GET", post = method == "POST";
  const bool repos = get && target == "/api/repos";
  const bool agreement = get && target == "/api/ref-agreement";
  const bool create = post && target == "/api/repo";
  const bool update = post && target == "/api/git-update";
  const bool abort = post && target == "/api/git-abort";
  if (!repos && !agreement && !create && !update && !abort) return std::nullopt;

  // Only these two routes need a grant on the node itself. The list is handed the grants and the
  // user instead, and a git-update is judged by the user named in the update's origin, not by
  // `user`.
  if (check_grants && (agreement || create)) {
    const GrantLevel level = create ? GrantLevel::Write : GrantLevel::Auditor;
    Status<GrantRefusal> allowed = require_grant(*check_grants, user, GrantTarget::node(), level);
    if (!allowed) return api_error(allowed.error().status, allowed.error().message);
  }

  if (repos) return list_repos(ctx.root, ctx.grants.get(), user);
  if (agreement) {
    // The pointer may be null; the wait then ends only by its own limit, not by a hangup.
    const http::HttpRequest* asking = ctx.request.get();
    std::shared_ptr<const std::vector<RefFinding>> findings = ref_agreement_findings(
        *ctx.platform, ctx.root, [asking] { return asking && http::client_hung_up(*asking); });
    if (!findings) {
      ApiReply busy = api_error(503, "the ref agreement check did not end within " +
                                         std::to_string(kRefAgreementWait.count()) + " s; try again later");
      busy.retry_after_secs = 5;
      return busy;
    }
    return ref_agreement_reply(*findings);
  }
  if (create) {
    ApiReply reply = create_repo(ctx.root, body);
    if (reply.status == 201 && ctx.commit_graphs) {
      // The reply does not carry the name, so it is read from the body again. Exceptions are off:
      // text that fails to parse gives a discarded value, for which is_object() is false, and the
      // refresh is skipped.
      nlohmann::json asked = nlohmann::json::parse(body, nullptr, false);
      if (asked.is_object() && asked.contains("name") && asked["name"].is_string()) {
        ctx.commit_graphs->refresh(asked["name"].get<std::string>());
      }
    }
    return reply;
  }

  if (update) {
    // There are three outcomes: an error is answered 400, a push with its list of updates is
    // handled here, and an empty optional falls through to the single-update form below.
    Result<std::optional<PushUpdates>, std::string> push = parse_push_updates(body, ctx.platform->push_ref_limit);
    // The parser's error text becomes the body unchanged, so it must already be in the form a
    // client expects; the recording error at the end goes through refusal_body instead.
    if (!push) return ApiReply{400, std::move(push.error())};
    if (*push) {
      const PushUpdates& pushed = **push;
      if (ctx.grants) {
        // All updates are tested before any is recorded. If the second of three is refused, the
        // answer is a 403 naming that one, and the first is not recorded either.
        for (const RefUpdate& one : pushed.updates) {
          if (std::optional<std::string> refused = ref_update_precheck(*ctx.grants, one)) {
            ApiReply reply = api_error(403, *refused);
            reply.body = name_refused_update(std::move(reply.body), one.refname, update_position(pushed, one.refname));
            return reply;
          }
        }
      }
      Status<PushRefusal> outcome = record_pushed_refs(*ctx.platform, *ctx.platform->governance, pushed);
      if (outcome && pushed.push.empty() && ctx.commit_graphs) ctx.commit_graphs->refresh(pushed.repo);
      return push_reply(outcome, pushed);
    }
  }
  // Reached by a git-abort and by a git-update in the single form; both carry the same RefUpdate
  // and differ in the function that records it.
  Result<RefUpdate, std::string> parsed = parse_ref_update(body);
  if (!parsed) return ApiReply{400, std::move(parsed.error())};
  if (update && ctx.grants) {
    if (std::optional<std::string> refused = ref_update_precheck(*ctx.grants, *parsed)) return api_error(403, *refused);
  }
  Status<std::string> outcome = update ? record_pushed_ref(*ctx.platform, *ctx.platform->governance, *parsed)
                                       : record_ref_move(*ctx.platform, *ctx.platform->governance, *parsed);
  if (outcome) {
    // A push through the git gateway asks for its graph once git has ended;
    // one over ssh (no push id) is only ever seen here, before git moves
    // its refs, which the keeper's settle time leaves room for.
    if (update && parsed->push.empty() && ctx.commit_graphs) ctx.commit_graphs->refresh(parsed->repo);
    return ApiReply{200, R"({"ok":true})"};
  }
  return ApiReply{400, refusal_body(refusal_from_text(outcome.error()))};
}

}  // namespace orvel
