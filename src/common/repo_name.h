// Repository names as grants hold them: "owner/name", without ".git"; and the
// repository a ref key of the log ("{repository}:{ref}") belongs to.
//
//   strip_git_suffix("acme/site.git") -> "acme/site"
//   strip_git_suffix("acme/site.GIT") -> "acme/site.GIT"   (exact case only)
//   strip_git_suffix(".git")          -> ""
//   repo_of_ref_key("acme/site.git:refs/heads/a:b") -> "acme/site"  (only the first ':' splits)
//   repo_of_ref_key("refs/heads/main")              -> nothing
//
// The view keys a repository's records by this name, and access control
// grants on it, so both always agree on what a record belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// The name without one trailing ".git" (exact case); otherwise unchanged.
inline std::string strip_git_suffix(std::string_view name) {
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".git") name.remove_suffix(4);
  return std::string(name);
}

// The repository part of a ref key: the text before the first ':' without one
// trailing ".git"; nothing when the key holds no ':'. The part may be empty.
inline std::optional<std::string> repo_of_ref_key(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return strip_git_suffix(key.substr(0, colon));
}

}  // namespace orvel
