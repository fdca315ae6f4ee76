// Ref names git cannot hold side by side. Git keeps a ref as a file named by
// its components, so within one repository a ref cannot also be a directory
// of others: with refs/heads/master held, refs/heads/master/sub cannot be
// made, and with refs/heads/feat/x held, refs/heads/feat cannot.
//
//   refs {r.git:refs/heads/master}
//     ref_path_conflict(refs, "r.git:refs/heads/master/sub") -> "r.git:refs/heads/master"
//     ref_path_conflict(refs, "r.git:refs/heads/mastery")    -> nothing
//     ref_path_conflict(refs, "q.git:refs/heads/master/sub") -> nothing (another repository)
//   refs {r.git:refs/heads/feat/x}
//     ref_path_conflict(refs, "r.git:refs/heads/feat")       -> "r.git:refs/heads/feat/x"
//
// Keys are the log's ref keys, "{repository}:{full ref name}"; a key without
// ':' names no repository and never conflicts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "oplog/content_hash.h"

namespace orvel {

// The key of a ref in `refs` that `key` cannot stand beside in git: one that
// is a directory prefix of it, or one inside it as a directory. Nothing when
// git can hold both, and for `key` itself when it is held (moving a ref
// changes no name).
std::optional<std::string> ref_path_conflict(const std::map<std::string, ContentHash>& refs,
                                             std::string_view key);

}  // namespace orvel
