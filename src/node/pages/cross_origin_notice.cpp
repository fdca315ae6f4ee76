/*
 * Builds and sends one fixed 403 notice, taking nothing from the request but its headers, for the
 * theme.
 */
#include "node/pages/cross_origin_notice.h"

#include "node/http/request_headers.h"
#include "node/pages/notice_page.h"

namespace orvel {

http::SendOutcome send_cross_origin_notice(http::RequestPtr request) {
  RequestChrome chrome;
  chrome.theme = http::theme_from_cookie(request->headers());
  const Notice notice{"cross_origin", "That form was submitted from another site.",
                      "Open this node's own page and try again.", std::string("a form on this node"),
                      std::string("a form somewhere else")};
  // The status is given twice, to the renderer and to the sender; keep the two equal.
  std::string page = render_notice_page("Cross-origin write refused", 403, notice, {}, chrome);
  return send_html_page(std::move(request), 403, std::move(page));
}

}  // namespace orvel
