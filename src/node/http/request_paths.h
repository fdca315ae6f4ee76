// Classifying request paths: git smart-HTTP paths and browser pages.
//
//   split_git_path("/owner/name.git/info/refs?service=git-upload-pack") -> "owner/name.git"
//   split_git_path("/owner/name.git")                                   -> "owner/name.git"
//   split_git_path("/r/owner/name")                                     -> nothing
//   is_page_path("/r/owner/name?rev=main")                              -> true
//   is_page_path("/people")                                             -> false
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::http {

// The repository part of a smart-HTTP path, ".git" included, or nothing. The
// path is cut at its first '?'. With ".git/" in it: from the second character
// up to and including the ".git" of the first ".git/"; else, when it ends with
// ".git": from the second character to the end. The first character (the
// leading '/') is dropped whatever it is; a path whose first byte is not a
// whole character (not ASCII) gives nothing.
std::optional<std::string> split_git_path(std::string_view path);

// Whether a refusal (429, 403) on this path is answered with a notice page.
// Smart-HTTP paths are not pages; otherwise the path, cut at its first '?' or
// '#', is a page when it is "/", "/r", "/theme", "/status", "/reviews" or
// "/index.html", or begins with "/r/".
bool is_page_path(std::string_view path);

}  // namespace orvel::http
