// Reading the diff section of the commit and review pages from git in two
// runs that share one byte budget:
//
//   git <command...> --numstat -z <revisions...>   every record, up to the
//       runner's own cap: the totals count all of them; the file table lists
//       those that end within half the budget
//   git <command...> --patch <revisions...>        the rest of the budget
//
// One run of both (`--numstat --patch`) spends its whole read on the numstat
// block when a change touches tens of thousands of files: the totals came
// out short and no diff was shown at all.
//
//   read_patch(repo, {"show", "--format="}, {oid}, kPatchReadByteCap)
//   read_patch(repo, {"diff"}, {"--end-of-options", "a...b"}, kPatchReadByteCap)
#pragma once

#include <cstddef>
#include <filesystem>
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

// True when either run stopped at the runner's time limit: such a page is
// not lasting content and carries no validator.
bool patch_read_timed_out(const PatchRead& read);

}  // namespace orvel
