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
// packed-refs (a scan when git did not write it sorted). The loose files
// cost what the name's depth and the refs below it cost, never the
// repository's other refs; packed-refs is read whole, one plain read of
// memory-speed bytes (no parsing: the search runs on the bytes as read). Loose files are looked at before packed-refs, so a ref that
// `git pack-refs` moves meanwhile (it writes packed-refs, then removes the
// loose file) is found in one of the two. Names git skips when it lists
// loose refs (a leading '.', a ".lock" suffix: a transaction's lock) are not
// refs, but they are in the way of a name they lie under all the same. A
// repository that keeps its refs in a reftable is asked through
// `git for-each-ref` instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel {

// What keeps a new ref name from being created: a ref git holds on the
// name's path or below it, or a file git keeps no ref in at or under the
// name (a "<name>.lock" or "<name>/b.lock" a killed git left, a dot file,
// a FIFO), which git refuses to move out of the way ("there is a non-empty
// directory ... blocking reference").
struct RefPathConflict {
  std::string name;    // full name under the repository: "refs/heads/a", "refs/heads/l/b.lock"
  bool is_ref = true;  // false: the file is no ref
  bool operator==(const RefPathConflict&) const = default;
};

// What keeps `ref` from being created in the repository at `repo_dir`: the
// shortest ref git holds on its path, else the first below it in byte
// order, else the first other file at or under it. Nothing when git can
// create `ref`, and when `ref` itself is held (moving a ref changes no
// name). An error (its text, naming the file) when git's ref files cannot
// be read: packed-refs is read whole with plain reads (git_file_read.h), so
// one that is no regular file or keeps changing while it is read is an
// error, never a fault of the node.
Result<std::optional<RefPathConflict>, std::string> git_ref_path_conflict(const std::string& repo_dir,
                                                                          std::string_view ref);

// The state of the files git keeps the refs of the repository at
// `repo_dir` in (`packed-refs`, and every entry under `refs/` and
// `reftable/`: name, inode, size, modification and change times), as bytes
// to compare with an earlier state. Git moves a ref by writing a new file
// and renaming it into place, so any move changes it: equal states mean git
// lists the same refs. An error naming the file when any of it cannot be
// read, and when packed-refs or an entry under refs/ is neither a regular
// file, a directory nor a symbolic link (a FIFO there would hold git's own
// read of it for ever).
Result<std::string, std::string> ref_files_state(const std::string& repo_dir);

}  // namespace orvel
