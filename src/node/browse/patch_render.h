// The diff section of the commit and review pages, built from what git prints
// for `show --numstat --patch -z` (or `diff --numstat --patch -z`).
//
// Input layout (git's -z numstat, then the patch as plain lines):
//
//   3\t1\tsrc/a.c\0          one record per file: added, deleted, path
//   -\t-\timage.png\0        "-" counts: a file git does not count by lines
//   0\t0\t\0old\0new\0       a rename: empty path field, then both paths
//   \0                       an empty record ends the block
//   diff --git a/src/a.c b/src/a.c\n
//   @@ -1,4 +1,6 @@\n
//   ...
//
// Paths in the records are the file names as they are (a '"', a newline or
// non-ASCII bytes stay themselves); git's own quoted form appears only inside
// the patch lines, which are shown as git wrote them. A rename's row reads
// "old => new". Text that does not open with a NUL-terminated record of that
// shape has no block: no summary, no table, only the listing.
//
// Written out: a change summary, a table with one row per file linking to
// "#f{k}" (the k-th "diff --git" line), and a `pre class="code diff"` with a
// class on every removed ("del"), added ("add"), hunk ("hunk") and file
// ("file") line. A run of removed lines directly followed by as many added
// lines is shown pair by pair with the changed middle in a `mark`. At most
// kPatchLinesShown patch lines are written; a cut note says how many are
// missing and, in the caller's hint, how to read them all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "node/browse/git_runner.h"

namespace orvel {

// The most patch lines one page shows.
inline constexpr std::size_t kPatchLinesShown = 2000;

// How the caller's git run ended when it did not deliver the whole output.
enum class PatchReadCut {
  kWhole,      // the text is all git printed
  kByteCap,    // the runner stopped reading at its byte cap and ended git
  kTimeLimit,  // git ran past the runner's time limit and was ended
};

// How the page git runner's cut reads as a patch cut.
PatchReadCut patch_cut_of(GitCut cut);

// A diff section read in two runs (patch_read.h): the -z numstat records
// alone, which give the totals, and the patch alone, so that a change of
// many files, whose numstat alone is longer than a page reads, still shows
// its true totals and a part of its patch.
struct PatchRead {
  std::string numstat;  // `--numstat -z`: the records, no terminator needed
  PatchReadCut numstat_cut = PatchReadCut::kWhole;
  // The records of `numstat` that the file table lists: those that end
  // within this many bytes. The totals count every record.
  std::size_t table_bytes = 0;
  std::string patch;  // `--patch`: the plain patch lines
  PatchReadCut patch_cut = PatchReadCut::kWhole;
};

// Appends the summary, the file table and the listing for `git_output` to
// `page`. `hint` is plain text (escaped here) telling how to read the whole
// patch. With a cut other than kWhole, the last line (which may be partial)
// is dropped and the note says that the patch was longer than the page read
// instead of giving a total nobody counted. Never fails: lines it does not
// recognise are shown as escaped text.
void render_patch(std::string& page, std::string_view git_output, std::string_view hint,
                  PatchReadCut cut = PatchReadCut::kWhole);

// The same for a two-run read. The summary counts every numstat record read
// and says "at least" when the numstat run was cut; the table lists the
// records within `table_bytes` and says how many more files changed.
void render_patch(std::string& page, const PatchRead& read, std::string_view hint);

// Appends `<span class="{cls}">` + the escaped line + "</span>\n".
void render_diff_line(std::string& page, std::string_view cls, std::string_view line);

// Appends a removed or added line with the part that differs from its
// counterpart on the other side in a `mark`; falls back to render_diff_line
// when nothing differs on this side or the shared part is under a quarter of
// the longer line. Both lines carry their "-"/"+" marker.
void render_paired_changes(std::string& page, std::string_view cls, std::string_view line,
                           std::string_view counterpart);

}  // namespace orvel
