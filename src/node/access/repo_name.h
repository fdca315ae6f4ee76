// Repository names as grants hold them: "owner/name", without ".git".
//
//   strip_git_suffix("acme/site.git") -> "acme/site"
//   strip_git_suffix("acme/site.GIT") -> "acme/site.GIT"   (exact case only)
//   strip_git_suffix(".git")          -> ""
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// The name without one trailing ".git" (exact case); otherwise unchanged.
inline std::string strip_git_suffix(std::string_view name) {
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".git") name.remove_suffix(4);
  return std::string(name);
}

}  // namespace orvel
