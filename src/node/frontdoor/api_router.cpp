#include "node/frontdoor/api_router.h"

#include "common/background_lane.h"
#include "common/json_text.h"

#include "node/api/api_classify.h"
#include "node/api/api_paging.h"
#include "node/api/platform_router.h"
#include "node/api/read_documents.h"
#include "node/frontdoor/repo_routes.h"
#include "node/frontdoor/router.h"
#include "node/platform/hook_callbacks.h"
#include "node/http/limited_body.h"
#include "node/http/request_headers.h"
#include "node/mergequeue/queue_run.h"
#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"
#include "view/validate_op.h"
#include "node/workspaces/workspace_api.h"
#include "oplog/passkey.h"

namespace orvel {
namespace {

http::SendOutcome send_reply(http::RequestPtr request, ApiReply reply) {
  if (!reply.retry_after_secs) return http::send_json(std::move(request), reply.status, std::move(reply.body));
  http::Response response;
  response.status = reply.status;
  response.headers.push_back({"Content-Type", std::string(http::kJsonContentType)});
  response.headers.push_back({"Cache-Control", std::string(http::kNoStore)});
  response.headers.push_back({"Retry-After", std::to_string(*reply.retry_after_secs)});
  const uint64_t length = reply.body.size();
  response.body = std::move(reply.body);
  return http::send_response(std::move(request), std::move(response), reply.status, length);
}

// `unseen` receives the ids of the reviews the body names that the user may
// not read.
std::optional<ApiReply> check_requirements(const ApiContext& api, std::string_view method, std::string_view target,
                                           std::string_view body, ReviewIdSet& unseen) {
  if (!api.check_grants) return std::nullopt;
  // A review the user may not read is classified as an unknown id, before
  // anything else about it is looked at, so that no answer tells the two apart.
  std::optional<std::vector<RequiredGrant>> required = classify_api_request(
      method, target, body, visible_review_lookup(review_target_lookup(*api.platform), *api.check_grants, api.user, unseen));
  if (!required) return api_error(404, "no such endpoint");
  Status<GrantRefusal> allowed = require_grants(*api.check_grants, api.user, *required);
  if (!allowed) return api_error(allowed.error().status, allowed.error().message);
  return std::nullopt;
}

// `unseen`: the review ids check_requirements found the user may not read. A
// node-wide grant passes an unknown id's requirement, so the ops go on to the
// sequencer, whose view check answers them as ops naming no review.
ApiReply dispatch(RequestContext& ctx, const ApiContext& api, std::string_view method, std::string_view target,
                  const std::string& body, ReviewIdSet unseen, bool& from_platform) {
  from_platform = false;
  if (std::optional<ApiReply> repo = route_repo_api(ctx, method, target, api.user, api.check_grants, body)) {
    return std::move(*repo);
  }
  if (method == "POST" && target == "/api/queue/run") {
    if (!api.merge_queue) return api_error(501, "this node was started without --ci-command, so it runs no queue");
    QueueRunRequest request{api.root, api.merge_queue, api.queue_in_flight};
    return handle_queue_run(*api.platform, request, body);
  }
  if (method == "POST" && (target == "/api/workspace" || target == "/api/workspace/archive")) {
    WorkspaceRequest request{api.root, api.api_base, api.user, api.workspace_limit};
    if (target == "/api/workspace/archive") return archive_workspace(*api.platform, request, body);
    if (std::optional<ApiReply> refused = check_workspace_allowance(*api.platform, request, body)) {
      return std::move(*refused);
    }
    return create_workspace(*api.platform, request, body);
  }
  from_platform = true;
  std::shared_ptr<const RelyingParty> party;
  if (std::optional<std::string> host = http::header_value(ctx.request->headers(), "Host")) {
    if (std::optional<RelyingParty> found = relying_party_of(ctx.public_scheme, *host)) {
      party = std::make_shared<const RelyingParty>(std::move(*found));
    }
  }
  return route_platform(*api.platform, method, target, body,
                        unseen.empty() ? nullptr : std::make_shared<const ReviewIdSet>(std::move(unseen)),
                        std::move(party));
}

}  // namespace

http::SendOutcome route_api(RequestContext& ctx, const std::string& user, const GrantTable* check_grants,
                            uint32_t workspace_quota) {
  // 1. Platform.
  if (!ctx.platform) return http::send_json(std::move(ctx.request), 503, R"({"error":"platform API not enabled"})");

  // 2. Body: a hook callback's under the bound of a whole push.
  const uint64_t body_limit =
      is_internal_request(ctx.request->target(), ctx.request->headers(), ctx.internal_token)
          ? hook_body_limit(ctx.api_body_limit, ctx.platform->push_ref_limit)
          : ctx.api_body_limit;
  http::LimitedBody read = http::read_limited_body(ctx.request->body(), body_limit);
  if (const auto* error = read.read_error()) return http::SendOutcome::failed(error->error);
  if (const auto* over = read.too_large()) {
    return http::body_too_large_reply(std::move(ctx.request), over->limit, over->actual);
  }
  const std::string& body = read.body()->bytes;

  const std::string method = ctx.request->method();
  const std::string target = ctx.request->target();
  ApiContext api{ctx.root,
                 ctx.listen_scheme + "://127.0.0.1:" + std::to_string(ctx.port),
                 user,
                 ctx.api_body_limit,
                 ctx.queue_in_flight,
                 ctx.platform.get(),
                 check_grants,
                 ctx.grants.get(),
                 ctx.queue_settings ? &*ctx.queue_settings : nullptr,
                 workspace_quota};

  // 3. Classification and grant checks.
  ReviewIdSet unseen;
  if (std::optional<ApiReply> refused = check_requirements(api, method, target, body, unseen)) {
    return send_reply(std::move(ctx.request), std::move(*refused));
  }

  // The view document is the one large answer: it is narrowed and paged as
  // the value it is built as, and written out once, instead of being written,
  // read back and written again for each of those steps. The bytes are the
  // same as the general path's below. All of it runs on the documents lane
  // (background_lane.h), so that readers looping over it do not delay the
  // writers' short requests.
  if (method == "GET" && (target == "/api/view" || target.starts_with("/api/view?"))) {
    std::string bytes = BackgroundLane::documents().call([&] {
      nlohmann::json doc = build_view_document(*api.platform);
      if (check_grants) filter_document_by_read_grants(*check_grants, user, doc);
      page_document_value(target, doc);
      return json_text(doc);
    });
    return send_reply(std::move(ctx.request), ApiReply{200, std::move(bytes)});
  }

  // 4 and 5. The ref-update pre-check (inside the repository routes) and the handler.
  bool from_platform = false;
  ApiReply reply = dispatch(ctx, api, method, target, body, std::move(unseen), from_platform);

  // 6. Narrowing.
  if (from_platform && reply.status == 200 && check_grants) {
    reply.body = filter_by_read_grants(*check_grants, user, target, std::move(reply.body));
  }
  // 7. Paging.
  if (reply.status == 200 && (target.starts_with("/api/view") || target.starts_with("/api/reviews"))) {
    reply.body = page_document(target, std::move(reply.body));
  }
  return send_reply(std::move(ctx.request), std::move(reply));
}

}  // namespace orvel
