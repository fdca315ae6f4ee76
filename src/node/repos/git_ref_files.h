// The refs git holds that one ref name cannot stand beside, read from git's
// own ref files rather than from a listing of every ref.
//
// Git keeps a ref either as a loose file named by its components
// (`refs/heads/a/b` is the file `<repo>/refs/heads/a/b`) or as a line of
// `<repo>/packed-refs`:
//
//   # pack-refs with: peeled fully-peeled sorted
//   3f9a0c5d2b7e41f6a8c9d0e1f2a3b4c5d6e7f809 refs/heads/a
//   ^9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a      (the peeled tag above)
//
// The refs that keep `refs/heads/a/b` from being created are those on its own
// path (`refs/heads/a`, ...) and those below it (`refs/heads/a/b/...`), so
// only those are looked at: one lstat per component of the name, a walk of
// the directory `refs/heads/a/b/` when there is one, and a binary search of
// packed-refs (a scan when git did not write it sorted). What it costs grows
// with the name's depth and the refs below it, never with the repository's
// other refs. Loose files are looked at before packed-refs, so a ref that
// `git pack-refs` moves meanwhile (it writes packed-refs, then removes the
// loose file) is found in one of the two. Names git skips when it lists
// loose refs (a leading '.', a ".lock" suffix: a transaction's lock) are not
// refs. A repository that keeps its refs in a reftable is asked through
// `git for-each-ref` instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel {

// The full name of a ref git holds in the repository at `repo_dir` that
// `ref` cannot stand beside: the shortest one on its path, else the first
// below it in byte order. Nothing when git can create `ref` beside every ref
// it holds, and when `ref` itself is held (moving a ref changes no name).
// An error (its text) when git's ref files cannot be read.
Result<std::optional<std::string>, std::string> git_ref_path_conflict(const std::string& repo_dir,
                                                                      std::string_view ref);

// The state of the files git keeps the refs of the repository at
// `repo_dir` in (`packed-refs`, and every entry under `refs/` and
// `reftable/`: name, inode, size, modification and change times), as bytes
// to compare with an earlier state; nothing when it cannot be read whole.
// Git moves a ref by writing a new file and renaming it into place, so any
// move changes it: equal states mean git lists the same refs.
std::optional<std::string> ref_files_state(const std::string& repo_dir);

}  // namespace orvel
