// Repository names: a relative path under the repository root ending in
// ".git", normally "owner/name.git".
//
//   validate_repo_name("/srv/repos", "team/site.git")    -> "/srv/repos/team/site.git"
//   validate_repo_name(root, "team/../site.git")         -> "bad repo name"
//   validate_repo_name(root, "team/.orvel.git")          -> "bad repo name"  (piece begins with '.')
//   repo_pieces_are_plain("team/site.git")               -> true
//   repo_pieces_are_plain("team//site.git")              -> false
//
// A name is accepted when every piece between '/' separators is non-empty
// and begins with a character other than '.' (so "..", ".orvel" and hidden
// directories are never a repository), the name does not begin with '/',
// and it holds no '@', '*', '"', '\' and no control character: '@' and '*'
// mean other things in grants, and the others could not travel through the
// pre-receive hook's callbacks, which refuse them.
#pragma once

#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

// Every piece non-empty and not beginning with '.'; no leading '/'.
bool repo_pieces_are_plain(std::string_view name);

// The path root + "/" + name, or an IoError of kind InvalidInput "bad repo name".
Result<std::string, IoError> validate_repo_name(std::string_view root, std::string_view name);

// True for a name or ref text that holds '"', '\' or a control character
// (below U+0020, U+007F to U+009F), or is not UTF-8.
bool holds_unsafe_name_character(std::string_view text);

}  // namespace orvel
