#include "node/frontdoor/browser_prepare_route.h"

#include "node/api/api_classify.h"
#include "node/api/browser_prepare.h"
#include "node/http/limited_body.h"

namespace orvel {

http::SendOutcome serve_browser_prepare(RequestContext& ctx, const std::string& user) {
  // A prepared op can only be submitted to an op log; without one the node
  // answers as the rest of the platform API does.
  if (!ctx.platform) return http::send_json(std::move(ctx.request), 503, R"({"error":"platform API not enabled"})");
  http::LimitedBody read = http::read_limited_body(ctx.request->body(), ctx.api_body_limit);
  if (const auto* error = read.read_error()) return http::SendOutcome::failed(error->error);
  if (const auto* over = read.too_large()) {
    return http::body_too_large_reply(std::move(ctx.request), over->limit, over->actual);
  }
  const std::string& body = read.body()->bytes;
  if (ctx.grants) {
    // The endpoint table decides which methods exist; the op's own grant is
    // checked when it is submitted, so a POST here needs none.
    const std::string target = ctx.request->target();
    const std::string path = target.substr(0, target.find('?'));
    const ReviewTargetRef no_reviews = [](std::string_view) { return std::optional<std::string>(); };
    if (!classify_api_request(ctx.request->method(), path, body, no_reviews)) {
      return http::send_json(std::move(ctx.request), 404, R"({"error":"no such endpoint"})");
    }
  }
  ApiReply reply = prepare_comment_reply(user, body);
  return http::send_json(std::move(ctx.request), reply.status, std::move(reply.body));
}

}  // namespace orvel
