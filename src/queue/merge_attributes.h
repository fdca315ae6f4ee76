// The branch's merge attributes for a merge made without a checkout.
//
// `git merge` in a checkout of a branch takes each path's attributes (`merge`
// above all: merge=union, -merge, binary) from the .gitattributes files of
// the checkout, that is, of the branch's tree; the proposal's own files have
// no say. `git merge-tree` reads them from its work tree, and the queue's
// speculation worktree has nothing checked out. So before each merge the
// .gitattributes files of the state's tree, and only those, are written into
// that worktree at their paths, and removed again after it
// (write_state_attributes, clear_worktree_files); every other git of the
// round sees an empty work tree, as before.
//
// Files are written one component at a time relative to the worktree's open
// directory (mkdirat, openat with O_NOFOLLOW), so a path within the checkout
// limits is written whatever the queue tree's prefix. A path git would not
// check out (a component ".git" in any case, ".", "..", or one the file
// system refuses as too long) is skipped, as a checkout would not hold it; a
// file of 100 MiB or more is skipped, as git ignores it.
//
// Only git's built-in drivers: each line is written with its attributes
// naming a built-in driver directly, so no merge driver or filter that any
// configuration defines is ever reached through a tree's attributes:
//   merge=text    -> merge       (the text driver, by no name)
//   merge=binary  -> -merge      (the binary driver, by no name)
//   merge=union   -> merge=union
//   merge=<other> -> merge       (git's own choice for a driver it does not know)
//   filter=<any>  -> -filter
// With git's built-in drivers alone these mean what the originals mean, so
// the merge is the one `git merge` makes in a checkout of the branch.
//
// Each line is written as git reads it from a checkout's file, and only so:
// a "\r" before the "\n" is dropped, then a byte order mark that opens the
// file, and the line ends at its first NUL; a line git ignores (2048 bytes or
// more of what it reads) is written empty. What is written therefore holds
// no NUL, no byte order mark and no line git would skip, so git reads it
// exactly as rewritten. Everything else of a line (its pattern, quoted or
// not, other attributes, macros, comments) is kept. A .gitattributes that is
// a symbolic link in the tree is not written: git reads no attributes
// through it in a checkout.
//
//   "*.txt merge=union\n"                -> "*.txt merge=union\n"
//   "\"a b\" merge=ours filter=lfs -diff"  -> "\"a b\" merge -filter -diff"
//   "a.txt merge=x\0 merge=evil\r\n"       -> "a.txt merge\n"
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel {

// The longest attribute line git reads, and the size from which it ignores a
// whole file.
inline constexpr size_t kAttributeLineMax = 2048;
inline constexpr uint64_t kAttributeFileMax = uint64_t{100} << 20;

// Rewrites attribute text as described above; fed in pieces of any size.
class BuiltinDriverAttributes {
 public:
  // Appends the rewritten form of what can be decided to `out`.
  void feed(std::string_view piece, std::string& out);
  // The rest, once the text has ended.
  void finish(std::string& out);

 private:
  void emit_line(std::string& out);

  std::string line_;         // the current line up to a NUL, while git may read it
  bool cut_ = false;         // a NUL ended what git reads of the current line
  bool overlong_ = false;    // the current line is longer than any git reads
  bool first_line_ = true;   // a byte order mark may open it
};

// The rewriting of a whole text.
std::string builtin_driver_attributes(std::string_view text);

// Writes the .gitattributes files of the tree of commit or tree `state` into
// `worktree` (a worktree holding nothing but .git). An error is the node's
// (git cannot be run, the disk is full), never the tree's.
Status<std::string> write_state_attributes(const std::string& worktree, const std::string& state);

// Removes every entry of `worktree` but ".git".
void clear_worktree_files(const std::string& worktree);

}  // namespace orvel
