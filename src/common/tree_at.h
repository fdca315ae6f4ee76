// Directory trees reached through descriptors, never by a whole path.
//
// A tree below a directory can be deeper than PATH_MAX from "/" (a queue
// tree's prefix plus a 4,095-byte path of a proposal): every call here works
// one name at a time relative to an open directory (openat, fstatat,
// fchownat, unlinkat), so no path longer than one component is ever given to
// the kernel. Links are never followed: a directory is entered with
// O_NOFOLLOW | O_DIRECTORY, and an entry is changed with AT_SYMLINK_NOFOLLOW.
//
// The walk is post-order (every entry before the directory that holds it)
// and holds one directory descriptor at a time, whatever the depth: it
// climbs back through ".." and checks that it reached the very directory it
// came from (device and inode), so a tree moved during the walk ends it with
// an error rather than sending it elsewhere.
//
//   UniqueFd jobs = open_directory_at(AT_FDCWD, "/q/o_r.git@main/jobs");
//   walk_tree_at(jobs.get(), "abc-0", [&](int dir, const char* name, const struct stat&) {
//     return ::fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
//   });
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace orvel {

// Opens the directory `name` of `dir` (AT_FDCWD: the working directory)
// without following a link at its last component.
Result<UniqueFd, IoError> open_directory_at(int dir, const std::string& name);

// Called for each entry: the directory holding it, its name there and its
// lstat. Returns 0 to go on, or an errno that ends the walk.
using TreeVisitor = std::function<int(int dir, const char* name, const struct stat& st)>;

// Visits every entry below `name` of `dir`, then `name` itself. `name` may be
// a file or a link (then it alone is visited). The first error ends the walk.
Status<IoError> walk_tree_at(int dir, const std::string& name, const TreeVisitor& visit);

// Removes `name` of `dir` and everything below it. A missing entry is
// success; otherwise it goes on past entries it cannot remove and returns
// the first error.
Status<IoError> remove_tree_at(int dir, const std::string& name);

// remove_tree_at for a tree this user owns: a directory of its own it may not
// read, enter or change (a mode 0 or 0500 its owner set) is given back its
// owner's rights (u=rwx) first, so what an owner can remove is removed.
// Entries of other users are left as their modes decide.
Status<IoError> remove_own_tree_at(int dir, const std::string& name);

}  // namespace orvel
