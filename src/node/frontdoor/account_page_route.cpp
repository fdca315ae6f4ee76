/*
 * Answers an account page request: it gathers the reader's session state, chrome and accounts
 * store, renders the page from them and sends it with its own headers.
 */
#include "node/frontdoor/account_page_route.h"

#include "node/accounts/account_store.h"
#include "node/frontdoor/feature_routes.h"
#include "node/http/session_store.h"
#include "node/pages/account_page.h"

namespace orvel {

http::SendOutcome send_account_page(RequestContext& ctx, const std::string& user) {
  const bool via_session = ctx.sessions && http::has_live_session(ctx.request->headers(), *ctx.sessions);
  const RequestChrome chrome = reader_chrome_of(ctx, user);
  // This local shared_ptr keeps the store alive while the renderer works on the raw pointer, which
  // is null without accounts.
  std::shared_ptr<AccountStore> store = ctx.accounts ? ctx.accounts->store() : nullptr;
  RenderedPage page = render_account_page(store.get(), user, via_session, chrome.operator_view, chrome);

  http::Response response;
  response.status = page.status;
  response.headers = {{"Content-Type", std::string(http::kHtmlContentType)},
                      {"Cache-Control", std::string(http::kPrivateNoCache)},
                      {"Content-Security-Policy", std::string(http::kScriptedPagePolicy)}};
  response.body = std::move(page.html);
  // Taken before the call, since the same call moves the response away.
  const uint64_t length = response.body.size();
  return http::send_response(std::move(ctx.request), std::move(response), page.status, length);
}

}  // namespace orvel
