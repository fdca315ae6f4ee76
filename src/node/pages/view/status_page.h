// The body of the node status page (/status): one read-only HTML projection
// of the view document. Each value is read by key and JSON type
// (lenient_json.h); a missing key or a value of another type gives a dash,
// leaves a row out or leaves a section out, so rendering never fails.
//
// Sections in order: the header pills (seq, build, scope gate, node,
// repositories), Refs (grouped by repository, with pending review counts),
// Reviews (open, then completed in a details block), Attestation, Workspaces,
// Health (sequencer lag, view size, the three tripwires), then a footer with
// the view sequence the page was rendered at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/pages/display_names.h"
#include "node/pages/page_shell.h"

namespace orvel {

// The short form of an identifier: a text with "-" keeps its prefix, the dash
// and at most 12 code points after it; a text of 13 or more hex digits keeps
// its first 12; anything else is unchanged.
//
//   short_dash_id("1e-" + 64 hex) -> "1e-" + 12 hex     short_dash_id("abc-def") -> "abc-def"
//   short_dash_id(40 hex)         -> 12 hex             short_dash_id("—")       -> "—"
std::string short_dash_id(std::string_view text);

// The whole page for a parsed document; anything that is not an object
// renders as the empty document. `chrome` is the site bar (its `repo`,
// `rev`, `query` and `site_mode` are ignored). `reviewer_pool`: the node
// draws reviewers for a review that names none (--reviewers-file), so the
// page may say so; without one it tells the reader to name them.
std::string render_status_page(const nlohmann::json& document, uint64_t view_seq, const DisplayNames& names,
                               const PageChrome& chrome, bool reviewer_pool = false);
// The same from the document's text; text that is not JSON counts as null.
std::string render_status_page(std::string_view document, uint64_t view_seq, const DisplayNames& names,
                               const PageChrome& chrome, bool reviewer_pool = false);

// Appends one reviews table, rows in the given order.
void render_status_reviews(std::string& page, const std::vector<std::pair<std::string, const nlohmann::json*>>& reviews,
                           const DisplayNames& names);

}  // namespace orvel
