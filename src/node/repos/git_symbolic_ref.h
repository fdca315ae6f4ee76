// Whether git holds one ref name as a symbolic ref (a pointer to another
// ref, as `git symbolic-ref refs/heads/master refs/heads/main` makes), read
// from that name's own file rather than from a listing of every ref.
//
// Git's files backend keeps a symbolic ref as a loose file only, never in
// `packed-refs`:
//
//   <repo>/refs/heads/master     "ref: refs/heads/main\n"
//
// (older gits also made it a symbolic link whose text begins "refs/"). So
// one open of `<repo>/<ref>` answers: no file (or a directory of refs) is no
// symbolic ref; a regular file beginning "ref:" is one, pointing to the name
// after it. The file is opened without following a link and without
// blocking (a FIFO planted there never stalls the caller), only a regular
// file is read, and only its first bytes: what it costs is one name's path,
// whatever else the repository holds. A repository that keeps its refs in a
// reftable (a `reftable/` directory) is asked through `git symbolic-ref`.
//
//   git_symbolic_ref_target(repo, "refs/heads/master")  -> "refs/heads/main"
//   git_symbolic_ref_target(repo, "refs/heads/main")    -> nothing
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel {

// The ref that `ref` (a full name, "refs/...") points to when git holds it as
// a symbolic ref in the repository at `repo_dir`; nothing when git holds it as
// a ref of its own, or not at all, or `ref` is no name git could keep as a
// file (an empty, "." or ".." component). An error (its text) when the name's
// file cannot be read: another kind of file, a link that does not name a
// ref, a symbolic ref longer than any ref name, a failing read.
Result<std::optional<std::string>, std::string> git_symbolic_ref_target(const std::string& repo_dir,
                                                                        std::string_view ref);


}  // namespace orvel
