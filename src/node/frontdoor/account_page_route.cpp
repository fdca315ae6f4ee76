#include "node/frontdoor/account_page_route.h"

#include "node/accounts/account_store.h"
#include "node/http/request_headers.h"
#include "node/http/session_store.h"
#include "node/http/site_links.h"
#include "node/pages/account_page.h"

namespace orvel {

http::SendOutcome send_account_page(RequestContext& ctx, const std::string& user) {
  const bool via_session = ctx.sessions && http::has_live_session(ctx.request->headers(), *ctx.sessions);
  const bool operator_view = ctx.grants && holds_node_write(user, *ctx.grants);
  RequestChrome chrome;
  chrome.theme = http::theme_from_cookie(ctx.request->headers());
  chrome.docs_url = http::read_docs_url(ctx.root);
  chrome.here = "/account";
  chrome.session = 1;
  chrome.account_page = true;
  chrome.operator_view = operator_view;
  std::shared_ptr<AccountStore> store = ctx.accounts ? ctx.accounts->store() : nullptr;
  RenderedPage page = render_account_page(store.get(), user, via_session, operator_view, chrome);

  http::Response response;
  response.status = page.status;
  response.headers = {{"Content-Type", std::string(http::kHtmlContentType)},
                      {"Cache-Control", std::string(http::kPrivateNoCache)},
                      {"Content-Security-Policy", std::string(http::kScriptedPagePolicy)}};
  response.body = std::move(page.html);
  const uint64_t length = response.body.size();
  return http::send_response(std::move(ctx.request), std::move(response), page.status, length);
}

}  // namespace orvel
