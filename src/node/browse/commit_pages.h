// The commit history and single-commit pages (render_commits_page and
// render_commit_page are declared in browse_pages.h).
//
// The history reads `git log -z --max-count=101 --format=%H%x00%an%x00%aI%x00%s`
// from the resolved commit: one record per commit of four NUL-ended fields
// (git_records.h), hash, author name, strict ISO 8601 author date and
// subject. It shows the first kCommitsShown records; a 101st only brings the
// note that the history goes on.
//
// The commit page resolves its address's id as a commit (`{id}^{commit}`), so
// the id of a tree or a blob gets the no-such-revision notice rather than a
// page about something that is no commit. One git prints the header (the
// history's format), the numstat records for the totals and the patch
// (read_commit_and_patch, patch_read.h); the table and the patch share
// kPatchReadByteCap, so a huge pushed commit costs each view at most that
// much of them, and a HEAD or a 304 stops git after the header. A merge is
// shown against its first parent.
#pragma once

#include <cstddef>

namespace orvel {

// The most commits the history page lists.
inline constexpr std::size_t kCommitsShown = 100;

// The most patch output a commit page reads (1 MiB): far more than the
// 2,000 lines it shows take in any ordinary patch, far less than a generated
// or vendored commit can print.
inline constexpr std::size_t kPatchReadByteCap = std::size_t{1} << 20;

}  // namespace orvel
