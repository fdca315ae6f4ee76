// The weak entity tag of the pages that may be answered 304 (commits, commit,
// blob, front and tree pages):
//
//   W/"{commit}-{hash}"
//
// where {commit} is the commit id the page shows and {hash} the 64-bit FNV-1a
// (offset basis 0xcbf29ce484222325, prime 0x100000001b3) in lower-case hex
// without leading zeros over: the node's build commit (40 hex digits), one
// byte 0x1F, the page's own key, then the chrome key below.
//
// A page is the same only if everything it prints is the same: besides its
// commit and its own key (the page's inputs), a page prints the site bar and
// header, which depend on the theme, the session mark, the account and
// operator flags, the documentation link, the current path, the site
// repository and the base URL (clone pill). All of them go into the hash
// here, so a sign-in, a theme switch or a new documentation link never gets a
// stale page answered 304. Pages build their tag only through page_etag.
//
//   page_etag(id, "tree\x1fsrc", chrome, base) -> W/"<id>-9b1f0c..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "node/pages/notice_page.h"

namespace orvel {

// 64-bit FNV-1a of `bytes`, continuing from `hash`.
uint64_t fnv1a64(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ULL);

// The page's weak tag; `page_key` holds the page's own inputs (its kind,
// revision, path, and whatever else it shows that the commit does not fix).
std::string page_etag(std::string_view commit, std::string_view page_key, const RequestChrome& chrome,
                      const std::optional<std::string>& base_url);

}  // namespace orvel
