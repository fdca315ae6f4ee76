// The header every page of one repository at one revision opens with, the
// notice for a revision that does not resolve, and the rule for which
// revision a page shows and links.
//
// Every link a page prints must carry a revision a route can parse. A branch
// or tag whose name holds '/' cannot stand in an address (a '/' starts a new
// path piece), so such a ref is linked by its commit id while its name is
// still what the page shows.
//
//   linkable_revision("main", id)      -> "main"
//   linkable_revision("feature/x", id) -> id
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/browse/browse_context.h"
#include "node/browse/git_runner.h"
#include "node/pages/notice_page.h"

namespace orvel {

// `name` when an address can carry it as a revision (check_ref_name passes and
// it holds no '/'); otherwise `commit`.
std::string linkable_revision(std::string_view name, std::string_view commit);

// What a page shows as its revision and what its links carry.
struct ShownRevision {
  std::string label;  // shown in the header's pill and the picker's summary
  std::string link;   // in every link of the page
};

// The revision a page shows for the address's `rev` once it resolved:
//   - any revision but "HEAD" is shown as the address names it;
//   - "HEAD" is shown as the branch whose commit the page shows: the branch
//     resolve_revision fell back to, else HEAD's own branch, else (detached)
//     the commit id.
// The link is linkable_revision of the label.
ShownRevision shown_revision(std::string_view rev, const ResolvedRevision& resolved);

struct RepoHeader {
  std::string_view repo;    // "owner/name"
  ShownRevision rev;        // label in the pill, link in every link
  std::string_view commit;  // full commit id
  std::string_view path;    // "" at the root
  std::string_view kind;    // "tree", "blob", "commits", "commit" or "search"
  // The BrowseContext's base_url (already a plain host); absent: the clone
  // pill shows "/owner/name.git".
  std::optional<std::string_view> base_url;
};

// Appends <header class="top"> … </header><main id="main">; the caller writes
// the body, closes main and adds the footer.
void render_repo_header(std::string& page, const RepoHeader& header);

// Appends the front page's revision picker: <details class="picker"> whose
// summary is `shown_label`, then "Branches" and "Tags" (each only when not
// empty) as an h3 and a list of links to each ref's tree. A ref is linked by
// linkable_revision, so "feature/x" leads to its commit's tree and not to
// the path "x" of a branch "feature".
void render_revision_picker(std::string& page, std::string_view repo, std::string_view shown_label,
                            const std::vector<RefTip>& branches, const std::vector<RefTip>& tags);

// The "no such revision" notice (404, no validator) for `repo`, the revision
// as the address named it and git's error text.
BrowsePage render_no_such_revision(std::string_view repo, std::string_view rev, std::string_view git_error,
                                   const RequestChrome& chrome);

}  // namespace orvel
