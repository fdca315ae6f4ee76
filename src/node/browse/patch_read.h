// Reading the diff section of the review pages from git in two runs that
// share one byte budget:
//
//   git <command...> --numstat -z <revisions...>   every record, up to the
//       runner's own cap: the totals count all of them; the file table lists
//       those that end within half the budget
//   git <command...> --patch <revisions...>        the rest of the budget
//
// One run of both (`--numstat --patch`) read under a single cap spends its
// whole read on the numstat block when a change touches tens of thousands of
// files: the totals came out short and no diff was shown at all. The commit
// page's one run (read_commit_and_patch below) reads each section against
// its own budget instead.
//
//   read_patch(repo, {"diff"}, {"--end-of-options", "a...b"}, kPatchReadByteCap)
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "common/result.h"
#include "node/browse/patch_render.h"

namespace orvel {

// The two runs; git's error text when either fails. A run cut at the time
// limit or a byte cap is a success marked cut (patch_render.h).
Result<PatchRead, std::string> read_patch(const std::filesystem::path& repo_dir,
                                          const std::vector<std::string>& command,
                                          const std::vector<std::string>& revisions, std::size_t byte_budget);

// A commit's header and diff from one git, for the commit page:
//
//   git show -z --format=<header> --diff-merges=first-parent --numstat --patch <rev>^{commit} --
//
// prints the header's NUL-terminated fields, then (when the commit changes
// anything) a line feed, the -z numstat block and its empty terminating
// record, then the patch. A merge is shown against its first parent: the
// file table and the patch both say what it brought to its branch. The
// sections keep read_patch's budget: the numstat block is read up to the
// runner's own cap, the patch up to what the table leaves of `byte_budget`,
// and git is stopped there, or at the runner's time limit (a page answers
// within it, with what it read). `wants_diff` is asked once the header is read:
// false stops git before any of the diff is read. git prints a commit's
// header only once its numstat block is ready (a commit of tens of thousands
// of files takes seconds), so a caller that may need the header alone (a
// HEAD, a conditional request) asks for it with a run of its own.
struct CommitRead {
  std::vector<std::string> header;  // the fields, UTF-8, as many as git printed up to `fields`
  bool diff_read = false;           // wants_diff said yes
  PatchRead diff;
  PatchReadCut run_cut = PatchReadCut::kWhole;  // where the run itself was cut, whatever section it was in
};
Result<CommitRead, std::string> read_commit_and_patch(
    const std::filesystem::path& repo_dir, std::string_view header_format, std::size_t fields,
    const std::string& rev, std::size_t byte_budget,
    const std::function<bool(const std::vector<std::string>& header)>& wants_diff);

// Reads the output of that run as it arrives; what read_commit_and_patch
// runs git with. Exposed for tests of the layout alone.
class CommitOutputReader {
 public:
  CommitOutputReader(std::size_t fields, std::size_t byte_budget,
                     std::function<bool(const std::vector<std::string>&)> wants_diff);
  // False once reading should stop.
  bool feed(std::string_view chunk);
  // The end of the output, or where it was cut (`cut` for the section then read).
  CommitRead finish(PatchReadCut cut);

 private:
  enum class Section { Header, Numstat, Patch, Done };
  bool numstat_piece_done(std::size_t piece_end);

  std::size_t fields_;
  std::size_t budget_;
  std::function<bool(const std::vector<std::string>&)> wants_diff_;
  Section section_ = Section::Header;
  CommitRead read_;
  std::string field_;        // the header field being read
  std::size_t scanned_ = 0;  // numstat bytes already split into records
  int paths_to_come_ = 0;    // a rename's two paths still to read
  bool numstat_started_ = false;
  std::size_t patch_budget_ = 0;
};

// True when either run stopped at the runner's time limit: such a page is
// not lasting content and carries no validator.
bool patch_read_timed_out(const PatchRead& read);

}  // namespace orvel
