#include "node/browse/patch_read.h"

#include <algorithm>

#include "node/browse/git_runner.h"

namespace orvel {

namespace {

std::vector<std::string> git_args(const std::vector<std::string>& command, std::vector<std::string> options,
                                  const std::vector<std::string>& revisions) {
  std::vector<std::string> args = command;
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), revisions.begin(), revisions.end());
  return args;
}

}  // namespace

Result<PatchRead, std::string> read_patch(const std::filesystem::path& repo_dir,
                                          const std::vector<std::string>& command,
                                          const std::vector<std::string>& revisions, std::size_t byte_budget) {
  PatchRead read;
  GitTextOutput numstat = run_git_text(repo_dir, git_args(command, {"--numstat", "-z"}, revisions));
  if (!numstat) return Err(std::move(numstat.error()));
  read.numstat = std::move(numstat->text);
  read.numstat_cut = patch_cut_of(numstat->cut);
  // The table takes at most half the budget, the patch what the table left.
  read.table_bytes = std::min(read.numstat.size(), byte_budget / 2);
  GitLimits patch_limits;
  patch_limits.byte_cap = byte_budget - read.table_bytes;
  GitTextOutput patch = run_git_text(repo_dir, git_args(command, {"--patch"}, revisions), patch_limits);
  if (!patch) return Err(std::move(patch.error()));
  read.patch = std::move(patch->text);
  read.patch_cut = patch_cut_of(patch->cut);
  return read;
}

bool patch_read_timed_out(const PatchRead& read) {
  return read.numstat_cut == PatchReadCut::kTimeLimit || read.patch_cut == PatchReadCut::kTimeLimit;
}

}  // namespace orvel
