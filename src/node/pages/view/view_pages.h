// The pages that read the view document: the node status page (/status) and
// the actor profiles (/api/profile and /p/<channel>).
//
// All three read one grant-filtered, parsed view document per reader and view
// sequence, kept in the node's StatusPageCache beside the rendered status
// pages, so a request never parses the whole document again; a miss builds it
// on the request thread, outside the cache's lock.
//
// The status page's tag is weak: W/"A-B" or W/"A-B-C" with
//   A  the view sequence, then "." and the account store's generation when
//      that is not 0 ("417", "417.3");
//   B  FNV-1a 64 of the build commit, U+001F and the theme word, 16 hex digits;
//   C  FNV-1a 64 of the viewer text, present when that text is not empty.
// The viewer text is the user, U+001F and the reader's grants in force as
// sorted, distinct "target=letter" strings joined by "," (with an ACL),
// followed by U+001F and the documentation link when there is one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/access/grant_table.h"
#include "node/accounts/account_service.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/pages/notice_page.h"
#include "node/pages/status_page_cache.h"
#include "node/platform/platform_state.h"

namespace orvel {

struct ViewPageInputs {
  std::shared_ptr<PlatformState> platform;  // absent on a git-only node
  std::shared_ptr<StatusPageCache> cache;
  std::shared_ptr<AccountService> accounts;  // absent without an accounts file
  std::string user;                          // "anon" when the node asks for no credential
  std::shared_ptr<const GrantTable> grants;  // absent without an ACL
  std::string root;
  std::optional<std::string> site_repo;  // --site-repo: the status page shows only that repository
  RequestChrome chrome;                  // the reader's site bar (reader_chrome)
};

// FNV-1a, 64 bits, as 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view text);

// The grants part of the viewer text ("" without an ACL).
std::string viewer_grants_text(const GrantTable* grants, std::string_view user);
// The whole viewer text.
std::string status_viewer_text(const GrantTable* grants, std::string_view user,
                               const std::optional<std::string>& docs_url);
std::string status_etag(const StatusPageCache::Stamp& stamp, std::string_view commit, std::string_view theme_word,
                        std::string_view viewer);

// The view document as this reader may see it, parsed: from the cache when
// it holds one for `stamp`, else built, filtered and offered to the cache.
std::shared_ptr<const nlohmann::json> reader_view_document(const ViewPageInputs& in,
                                                           const StatusPageCache::Stamp& stamp);

// /status: 503 "platform_disabled" on a git-only node; 304 for a matching
// If-None-Match; else 200 with the (cached) page. On a node with a site
// repository the page shows the refs, reviews and workspaces of that
// repository only: it links no repository the browser would answer as missing.
http::SendOutcome handle_status_page(http::RequestPtr request, const ViewPageInputs& in);

// /api/profile: 400, 503 or 200 with the profile, each body compact JSON and
// a line feed.
http::SendOutcome serve_profile_api(http::RequestPtr request, const ViewPageInputs& in);

// /p/<tail>: the profile page, or the 404 no_such_actor notice.
http::SendOutcome serve_profile_page(http::RequestPtr request, std::string_view tail, const ViewPageInputs& in);

}  // namespace orvel
