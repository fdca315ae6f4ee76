/*
 * Renders the search page of one repository at one revision. A single search fills the results for
 * all three scopes, so each tab can show its count while only the chosen tab's rows are written.
 * Rows go through a writer for their scope, and those writers share prepared link parts and one
 * highlighter that marks the term in escaped text. When the chosen tab has no hits, links to the
 * tabs that do have some follow. A refused term and an empty one each get their own text instead
 * of results.
 */
#include "node/browse/search_page.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/unicode_lower.h"
#include "common/utf8.h"
#include "node/access/acl.h"
#include "node/browse/browse_text.h"
#include "node/browse/git_runner.h"
#include "node/browse/repo_header.h"
#include "node/browse/repo_search.h"
#include "node/pages/page_shell.h"

namespace orvel {

namespace {

// One row of the tab table, in page order (links name the scope by
// search_scope_name).
struct Tab {
  SearchScope scope;
  std::string_view label;  // the tab's text
  std::string_view hit_one, hit_many;      // the count note's noun
  std::string_view no_hits;                // the no-hits line's noun
  std::string_view found_one, found_many;  // the "Found in" note's noun
};

// Each SearchScope a route can carry needs an entry: render_search_page looks its tab up here and
// dereferences the result without testing for the end. The order is also that of the "Found in"
// links.
constexpr Tab kTabs[] = {
    {SearchScope::FileNames, "file names", "file", "files", "file name", "file name", "file names"},
    {SearchScope::Code, "file contents", "line", "lines", "file content", "line of code", "lines of code"},
    {SearchScope::Commits, "commit messages", "commit", "commits", "commit message", "commit message",
     "commit messages"},
};

// Limits on the text of one row, in characters as take_chars counts them: the first for a matching
// code line, the second for the commit body line shown under a subject.
constexpr size_t kCodeTextChars = 200;
constexpr size_t kReasonChars = 160;

// Holds markup and is appended without escaping, so it must stay fixed text.
std::string_view lede_text() {
  return "Type a term above. <b>File names</b> matches anywhere in a path, <b>file contents</b> searches every file "
         "in this revision, and <b>commit messages</b> searches the history reachable from it. All three are "
         "literal substrings, never patterns \u2014 a term containing <code>*</code> or <code>.</code> matches "
         "those characters.";
}

// Everything the rows and links of one page share.
struct PageLinks {
  std::string repo;   // escaped
  std::string rev;    // the shown revision's link, encoded and escaped
  std::string query;  // "?q=" and the encoded term
};

std::string tab_href(const PageLinks& links, const Tab& tab) {
  return "/r/" + links.repo + "/search/" + links.rev + links.query + "&amp;in=" + std::string(search_scope_name(tab.scope));
}

std::string blob_href(const PageLinks& links, std::string_view path) {
  // Percent-encoding comes first, for the address, and escaping second, for the attribute around
  // it. The other order would percent-encode the entities themselves.
  return "/r/" + links.repo + "/blob/" + links.rev + "/" + escape_html(percent_encode_path(path));
}

void render_file_rows(std::string& page, const PageLinks& links, const std::vector<std::string>& files,
                      size_t shown, std::string_view term) {
  page += "<table class=\"listing\"><tbody>";
  for (size_t i = 0; i < shown; ++i) {
    if (route_can_open_path(files[i])) {
      page += "<tr><td><a class=\"mono\" href=\"" + blob_href(links, files[i]) + "\">";
      highlight_matches(page, files[i], term);
      page += "</a></td></tr>";
    } else {
      page += "<tr><td class=\"mono\">";  // no route opens it: shown, not linked
      highlight_matches(page, files[i], term);
      page += "</td></tr>";
    }
  }
  page += "</tbody></table>";
}

// The text without trailing white space.
std::string_view trim_end(std::string_view text) {
  // Relies on `trimmed` being a view into `text`: the pointer difference is the length of the
  // leading white space, which is kept so that code stays indented. For two spaces, "ab" and one
  // space, `trimmed` starts at 2 with size 2, and the first 4 bytes are returned.
  const std::string_view trimmed = trim_unicode_white_space(text);
  // An empty view need not point into `text`, so it must not reach the subtraction below.
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The row after the last kept line of a file that holds more: how many more,
// linked to the whole file.
void render_more_lines_row(std::string& page, const PageLinks& links, const CodeFileCut& file) {
  std::string text;
  // The comparison also protects the unsigned subtraction from wrapping. A file with
  // kSearchLinesPerFile + 1 matching lines reads "1 more matching line in"; without a usable count
  // the row names no number.
  if (file.lines && *file.lines > static_cast<uint64_t>(kSearchLinesPerFile)) {
    const uint64_t more = *file.lines - kSearchLinesPerFile;
    text = group_thousands(more) + (more == 1 ? " more matching line in " : " more matching lines in ");
  } else {
    text = "More matching lines in ";
  }
  page += "<tr><td class=\"muted\" colspan=\"2\">";
  if (route_can_open_path(file.path)) {
    page += "<a href=\"" + blob_href(links, file.path) + "\">" + escape_html(text) + "<span class=\"mono\">" +
            escape_html(file.path) + "</span></a>";
  } else {
    page += escape_html(text) + "<span class=\"mono\">" + escape_html(file.path) + "</span>";
  }
  page += "</td></tr>";
}

void render_code_rows(std::string& page, const PageLinks& links, const SearchResults& found, size_t shown,
                      std::string_view term) {
  const std::vector<CodeHit>& code = found.code;
  // Each row lays out as wrapping cells: the path and line on one line with
  // the text on a wide screen, the text below them on a narrow one.
  page += "<table class=\"listing hits stack\"><tbody>";
  for (size_t i = 0; i < shown; ++i) {
    const CodeHit& hit = code[i];
    page += "<tr><td class=\"mono muted\">";
    if (route_can_open_path(hit.path)) {
      page += "<a href=\"" + blob_href(links, hit.path) + "\">" + escape_html(hit.path) + "</a>";
    } else {
      page += escape_html(hit.path);
    }
    page += ':';
    page += escape_html(hit.line);
    page += "</td><td><code>";
    // Trailing white space goes before the cut, so a line that is only padded past the limit gets
    // no ellipsis.
    const std::string_view text = trim_end(hit.text);
    const std::string cut = take_chars(text, kCodeTextChars);
    highlight_matches(page, cut, term);
    // Both sizes are in bytes, and `cut` is a prefix of `text`, so a smaller size means that
    // characters were left out.
    if (cut.size() < text.size()) page += "\u2026";
    page += "</code></td></tr>";
    // git lists a file's lines together: after its last one, what was left out.
    if (i + 1 == code.size() || code[i + 1].path != hit.path) {
      for (const CodeFileCut& file : found.code_files_cut) {
        if (file.path == hit.path) render_more_lines_row(page, links, file);
      }
    }
  }
  page += "</tbody></table>";
}

// The first line of the body that holds the term (lower-cased), trimmed and
// cut to kReasonChars characters; nothing when none does.
std::optional<std::string> reason_line(std::string_view body, std::string_view lowered_term) {
  // Walks the body line by line, comparing a lower-cased copy but returning the original spelling.
  // The `<=` lets an empty body, or the empty piece after a final line feed, be looked at once;
  // the break on `end` then stops the loop.
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lower_utf8(line).find(lowered_term) != std::string::npos) {
      return take_chars(trim_unicode_white_space(line), kReasonChars);
    }
    if (end == body.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

// A time git printed as whole unix seconds; `fallback` when it is none.
int64_t parse_time(std::string_view text, int64_t fallback) {
  if (text.empty()) return fallback;
  int64_t value = 0;
  bool negative = false;
  size_t i = 0;
  if (text[0] == '-') {
    negative = true;
    i = 1;
  }
  // A lone "-" has no digits and is no number.
  if (i == text.size()) return fallback;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fallback;
    // Tested before multiplying, so the next step cannot overflow: the largest value let through
    // is 922337203685477579, which becomes at most 9223372036854775799. The few larger numbers
    // that would still fit give the fallback too.
    if (value > (INT64_MAX - 9) / 10) return fallback;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

void render_commit_rows(std::string& page, const PageLinks& links, const std::vector<CommitHit>& commits,
                        size_t shown, std::string_view term) {
  // Read once, so all rows measure their age from the same moment. It is also the fallback for a
  // time that does not parse, which then shows as an age of zero.
  const int64_t now = static_cast<int64_t>(unix_seconds_now());
  const std::string lowered_term = lower_utf8(term);
  page += "<table class=\"listing stack commit-hits\"><tbody>";
  for (size_t i = 0; i < shown; ++i) {
    const CommitHit& hit = commits[i];
    page += "<tr><td class=\"subject\"><a href=\"/r/" + links.repo + "/commit/" + escape_html(hit.oid) + "\">";
    highlight_matches(page, hit.subject, term);
    // A body line is added only when the subject does not itself explain the hit. If no single
    // body line holds the term either, the row shows the subject alone.
    if (lower_utf8(hit.subject).find(lowered_term) == std::string::npos) {
      if (std::optional<std::string> why = reason_line(hit.body, lowered_term)) {
        page += "<span class=\"why\">";
        highlight_matches(page, *why, term);
        page += "</span>";
      }
    }
    page += "</a></td><td class=\"mono muted\">" + escape_html(take_chars(hit.oid, 12)) + "</td>";
    page += "<td class=\"muted\">" + escape_html(hit.author) + "</td>";
    page += "<td class=\"when muted\">" + escape_html(relative_time(now, parse_time(hit.time, now))) + "</td></tr>";
  }
  page += "</tbody></table>";
}

void render_current_tab(std::string& page, const PageLinks& links, const Tab& tab, const SearchResults& found,
                        std::string_view term) {
  // `n` counts the hits kept in the list and `total` below every match counted, so `total` can be
  // larger. With 40 lines kept and shown out of 95, the note begins "40 of 95 lines".
  const size_t n = scope_hit_count(found, tab.scope);
  if (n == 0) {
    render_no_hits(page, term, tab.no_hits);
    return;
  }
  const size_t shown = std::min(n, kSearchHitsShown);
  // Lines of files that hold more than a search keeps are counted, not listed.
  const uint64_t total = scope_match_count(found, tab.scope);
  std::string note = std::to_string(shown);
  if (total > n) {
    // One file whose lines git could not count makes `total` a lower bound, and the note then says
    // "of at least".
    const bool counted = std::all_of(found.code_files_cut.begin(), found.code_files_cut.end(),
                                     [](const CodeFileCut& file) { return file.lines.has_value(); });
    note += counted ? " of " : " of at least ";
    note += group_thousands(total);
  }
  // The noun follows `total`, not `shown`, so "1 of 3" is followed by the plural.
  note += " " + std::string(total == 1 ? tab.hit_one : tab.hit_many);
  // A list git's output stopped short of is cut as well as one past the rows.
  render_hits_cut_note(page, n > kSearchHitsShown || scope_list_cut(found, tab.scope), note);
  if (total > n) {
    page += "<p class=\"note\">A file shows at most its first ";
    page += std::to_string(kSearchLinesPerFile);
    page += " matching lines here; the row after them says how many more it holds and opens the whole file.</p>";
  }
  switch (tab.scope) {
    case SearchScope::FileNames:
      render_file_rows(page, links, found.files, shown, term);
      break;
    case SearchScope::Code:
      render_code_rows(page, links, found, shown, term);
      break;
    case SearchScope::Commits:
      render_commit_rows(page, links, found.commits, shown, term);
      break;
  }
}

void render_found_in(std::string& page, const PageLinks& links, SearchScope current, const SearchResults& found) {
  std::vector<std::string> parts;
  for (const Tab& tab : kTabs) {
    const uint64_t n = scope_match_count(found, tab.scope);
    // Skipping the current tab leaves two parts at most, which is why joining them with "and" is
    // enough.
    if (tab.scope == current || n == 0) continue;
    parts.push_back("<a href=\"" + tab_href(links, tab) + "\">" + std::to_string(n) + " " +
                    std::string(n == 1 ? tab.found_one : tab.found_many) + "</a>");
  }
  if (parts.empty()) return;
  page += "<p class=\"note\">Found in ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) page += " and ";
    page += parts[i];
  }
  page += " instead.</p>";
}

}  // namespace

// `noun` is written as it stands and must be fixed text; only `term`, which comes from the
// request, is escaped.
void render_no_hits(std::string& page, std::string_view term, std::string_view noun) {
  page += "<p class=\"empty\">No ";
  page += noun;
  page += " matches <b>";
  page += escape_html(term);
  page += "</b> at this revision.</p>";
}

// `text` is appended without escaping, so callers must pass text that is already fit for HTML. It
// carries no final full stop, since one is added after the optional second half.
void render_hits_cut_note(std::string& page, bool cut, std::string_view text) {
  page += "<p class=\"note\">";
  page += text;
  if (cut) page += ", and the list stopped there. Narrow the term to see the rest";
  page += ".</p>";
}

// Finds the term in a lower-cased copy and marks the same byte ranges in the original, which works
// only where the offsets of both agree. Whenever they may not, the text is written escaped but
// without marks, so the reader never loses any of it.
void highlight_matches(std::string& page, std::string_view text, std::string_view term) {
  std::vector<std::pair<size_t, size_t>> boundaries;
  const std::string lowered = lower_utf8_with_boundaries(text, boundaries);
  const std::string lowered_term = lower_utf8(term);
  // Lower-casing can change a character's length: the Kelvin sign takes three bytes and its lower
  // case k one, which shifts all offsets after it. An empty term is turned away here too, as the
  // search loop below would never advance on it.
  if (lowered.size() != text.size() || lowered_term.empty()) {
    page += escape_html(text);
    return;
  }
  // Offsets where a character of the text and its lower-case form both start
  // at the same byte: the only places a mark may open or close.
  std::set<size_t> aligned;
  // Equal total sizes are not enough, because one character that shrinks and another that grows
  // can cancel out and leave the stretch between them shifted.
  for (const auto& [original, low] : boundaries) {
    if (original == low) aligned.insert(original);
  }
  std::vector<std::pair<size_t, size_t>> marks;
  // Continues after the end of each match, so marks never overlap: "aa" in "aaaa" gives 0 to 2 and
  // 2 to 4, and in "aaa" only 0 to 2.
  for (size_t at = lowered.find(lowered_term); at != std::string::npos;
       at = lowered.find(lowered_term, at + lowered_term.size())) {
    const size_t end = at + lowered_term.size();
    // One match off a boundary drops the marks for the whole text. Nothing has been appended yet,
    // since marks are collected before writing, so the plain text is not written twice.
    if (!aligned.contains(at) || !aligned.contains(end)) {
      page += escape_html(text);
      return;
    }
    marks.emplace_back(at, end);
  }
  size_t pos = 0;
  for (const auto& [start, end] : marks) {
    // Each piece is cut from the raw text and escaped by itself. Escaping the whole text first
    // would lengthen it and move the offsets: "<" becomes four characters.
    page += escape_html(text.substr(pos, start - pos));
    page += "<mark>";
    page += escape_html(text.substr(start, end - start));
    page += "</mark>";
    pos = end;
  }
  page += escape_html(text.substr(pos));
}

// The revision is resolved first, and the commit found is the one searched, so the header and the
// hits describe the same commit even if the ref moves meanwhile.
BrowsePage render_search_page(const std::filesystem::path& repo_dir, const BrowseRoute::Search& route,
                              const BrowseContext& ctx) {
  const RequestChrome notice_chrome = request_chrome_for(ctx);
  const auto resolved = resolve_revision(repo_dir, route.rev);
  if (!resolved) return render_no_such_revision(route.repo, route.rev, resolved.error(), notice_chrome);
  const ShownRevision shown = shown_revision(route.rev, *resolved);
  const std::string_view term = route.query;

  PageChrome chrome = page_chrome_for(ctx);
  chrome.repo = route.repo;
  chrome.rev = shown.link;
  chrome.query = term;
  std::string page = begin_page(route.repo + ": search", chrome);
  render_repo_header(page, RepoHeader{route.repo, shown, resolved->commit, "", "search", ctx.base_url});
  page += "<section>";

  SearchResults found;
  // An empty term runs no search; `found` keeps its initial state and the tabs below still read
  // their counts from it.
  if (!term.empty()) found = search_repository(repo_dir, resolved->commit, term);

  const PageLinks links{escape_html(route.repo), escape_html(percent_encode_path(shown.link)),
                        "?q=" + percent_encode_component(term)};
  page += "<nav class=\"tabs\">";
  for (const Tab& tab : kTabs) {
    if (tab.scope == route.scope) {
      page += "<b class=\"tab here\">";
      page += tab.label;
      append_count_span(page, scope_match_count(found, tab.scope), term.size());
      page += "</b>";
    } else {
      page += "<a class=\"tab\" href=\"" + tab_href(links, tab) + "\">";
      page += tab.label;
      append_count_span(page, scope_match_count(found, tab.scope), term.size());
      page += "</a>";
    }
  }
  page += "</nav>";

  // Tested before the empty term, so a refused term gets its reason and not the introduction.
  if (route.query_refused) {
    // The words /api/search answers the same term with, and its status.
    page += "<p class=\"empty\">This term was not searched: ";
    page += escape_html(*route.query_refused);
    page += ".</p>";
    append_next_callout(page, "Type the term in the search box above, which encodes it as an address must.");
  } else if (term.empty()) {
    page += "<p class=\"lede\">";
    page += lede_text();
    page += "</p>";
  } else {
    const Tab& current = *std::find_if(std::begin(kTabs), std::end(kTabs),
                                       [&](const Tab& tab) { return tab.scope == route.scope; });
    render_current_tab(page, links, current, found, term);
    // Follows the line saying that the current tab has no hits, which its "instead" refers back
    // to.
    if (scope_hit_count(found, route.scope) == 0) render_found_in(page, links, route.scope, found);
  }

  page += "</section></main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
  return BrowsePage{std::move(page), std::nullopt, static_cast<uint16_t>(route.query_refused ? 400 : 200)};
}

}  // namespace orvel
