#include "node/browse/browse_context.h"

namespace orvel {

PageChrome page_chrome_for(const BrowseContext& ctx) {
  PageChrome chrome;
  if (ctx.theme) chrome.theme = *ctx.theme;
  if (ctx.docs_url) chrome.docs_url = *ctx.docs_url;
  chrome.here = ctx.here;
  chrome.session = ctx.signed_in ? 1 : 0;
  chrome.account_page = ctx.passkeys;
  chrome.operator_view = ctx.operator_view;
  chrome.site_mode = ctx.site_repo.has_value();
  return chrome;
}

RequestChrome request_chrome_for(const BrowseContext& ctx) {
  RequestChrome chrome;
  chrome.site_repo = ctx.site_repo;
  chrome.theme = ctx.theme;
  chrome.docs_url = ctx.docs_url;
  chrome.here = ctx.here;
  chrome.session = ctx.signed_in ? 1 : 0;
  chrome.account_page = ctx.passkeys;
  chrome.operator_view = ctx.operator_view;
  return chrome;
}

}  // namespace orvel
