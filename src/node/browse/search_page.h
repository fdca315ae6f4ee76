// The search page, /r/<owner>/<name>/search/<rev>?q=<term>&in=<tab>: what the
// three searches of repo_search.h find in one repository at one revision.
// Three tabs (file names, file contents, commit messages), each with its count
// once a term is given; the current tab lists at most kSearchHitsShown hits,
// and when it has none the page points to the tabs that do ("Found in ...").
// Links carry the revision as the page shows it (a branch for "HEAD"; a name
// holding '/' as its commit id), never a name an address cannot carry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "node/browse/browse_context.h"
#include "node/browse/browse_route.h"

namespace orvel {

// The page, status 200 without validator (the hits depend on the clock-bound
// searches), or the no-such-revision notice when the revision does not resolve.
// A q that is no term (the route's query_refused) searches nothing: the page
// says why, in /api/search's words, with status 400.
BrowsePage render_search_page(const std::filesystem::path& repo_dir, const BrowseRoute::Search& route,
                              const BrowseContext& ctx);

// <p class="empty">No {noun} matches <b>{term}</b> at this revision.</p>
void render_no_hits(std::string& page, std::string_view term, std::string_view noun);

// <p class="note">{text}.</p>, with ", and the list stopped there. Narrow the
// term to see the rest" before the full stop when the list was cut.
void render_hits_cut_note(std::string& page, bool cut, std::string_view text);

// Appends `text` escaped, every occurrence of `term` (case-insensitive,
// leftmost first, not overlapping) inside <mark>, in the text's own letters.
// The search runs on lower-cased copies; when lower-casing changes the text's
// length, or an occurrence does not start and end on a character boundary of
// the text itself, the whole text is appended escaped without marks.
void highlight_matches(std::string& page, std::string_view text, std::string_view term);

}  // namespace orvel
