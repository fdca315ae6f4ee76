// The handlers the router hands requests to that belong to other features:
// the platform API, the accounts API and pages, the browser pages, the
// repository browser and the git gateway. Each is one function here with the
// arguments its feature takes. Until a feature is in this build, its function
// answers the way that feature answers when it is switched off (503 "not
// enabled", 404 "no such ...") and its later arrival replaces the one body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "node/access/grant_table.h"
#include "node/api/agent_docs.h"
#include "node/api/view_document.h"
#include "node/browse/browse_route.h"
#include "node/frontdoor/request_context.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/pages/card_image.h"
#include "node/pages/notice_page.h"

namespace orvel {

// A notice page (theme from the theme cookie, no documentation link) sent
// through send_html_page: for a request answered before a reader is known.
http::SendOutcome send_notice(http::RequestPtr request, uint16_t status, std::string_view title, Notice notice,
                              const std::vector<NoticeLink>& links = {},
                              std::optional<uint64_t> retry_after_secs = std::nullopt);
// The same notice with `user`'s site bar (reader_chrome), as every page a
// known reader is sent carries it.
http::SendOutcome send_reader_notice(RequestContext& ctx, const std::string& user, uint16_t status,
                                     std::string_view title, Notice notice, const std::vector<NoticeLink>& links = {},
                                     std::optional<uint64_t> retry_after_secs = std::nullopt);

// The site bar of a page sent to `user` (reader_chrome of the request).
RequestChrome reader_chrome_of(const RequestContext& ctx, const std::string& user);

// 405 with Allow "GET, HEAD" and the notice "That address is a page to read"
// (code "method_not_allowed"): a page address asked with another method.
http::SendOutcome refuse_page_method(http::RequestPtr request);

// A JSON object {"error": text} followed by a line feed, sent with
// Content-Type "application/json" and `extra_headers` only (the front door's
// short refusals).
http::SendOutcome send_json_error_line(http::RequestPtr request, uint16_t status, std::string_view text,
                                       std::vector<http::Header> extra_headers = {});

// --- browser pages ------------------------------------------------------
// serve_card_png: node/pages/card_image.h
// "/", "/index.html" (visitors without credentials) and "/join".
http::SendOutcome handle_join_page(RequestContext& ctx, std::string_view route_path);
http::SendOutcome handle_account_token(RequestContext& ctx, const std::string& user);
// The router's answers to a write from another origin on a page or form: the
// token form's own 403 notice "Cross-origin write refused", and the one every
// other page and form gives (code "cross_origin").
http::SendOutcome refuse_cross_origin_token(http::RequestPtr request);
http::SendOutcome refuse_cross_origin_form(http::RequestPtr request);
// The account page of a node with passkeys.
http::SendOutcome serve_account_page(RequestContext& ctx, const std::string& user);
http::SendOutcome handle_people_page(RequestContext& ctx, const std::string& user);
http::SendOutcome handle_theme(RequestContext& ctx);
http::SendOutcome handle_status_page(RequestContext& ctx, const std::string& user);
// /api/profile and /p/<tail> (build_actor_profile: node/pages/actor_profile.h).
http::SendOutcome handle_profile_api(RequestContext& ctx, const std::string& user);
http::SendOutcome handle_profile_page(RequestContext& ctx, std::string_view tail, const std::string& user);

// --- accounts ---------------------------------------------------------------
http::SendOutcome route_accounts_api(RequestContext& ctx, const std::string& user,
                                     const std::optional<std::string>& invite_id,
                                     const std::string& invite_secret);
// Adds `join_url` "{base}/join?i={id}&k={secret}" to a 200 answer whose
// `member` holds a credential "{id}:{secret}", when a base URL is given.
void add_join_url(uint16_t status, nlohmann::json& body, const std::optional<std::string>& base_url,
                  std::string_view member);

// --- platform API -------------------------------------------------------------
// route_api is in api_router.h.
http::SendOutcome prepare_browser_op(RequestContext& ctx, const std::string& user);
// serve_schema, llms_txt, sync_md: node/api/agent_docs.h

// --- repository browser -------------------------------------------------------
// parse_browse_route, route_for_site_repo, decode_channel_path: node/browse/browse_route.h
http::SendOutcome serve_browse_page(RequestContext& ctx, const std::string& user, const BrowseRoute& route);
// GET /api/search. Its git runs hold a permit of the page gate, as a page's
// do; a request that gets none in time is answered 503 with Retry-After and
// {"error": ...}.
http::SendOutcome serve_search_api(RequestContext& ctx, const std::string& user);

}  // namespace orvel
