// Classifying request paths: git smart-HTTP paths and browser pages.
//
//   split_git_path("/owner/name.git/info/refs?service=git-upload-pack") -> "owner/name.git"
//   split_git_path("/owner/name.git")                                   -> "owner/name.git"
//   split_git_path("/r/owner/name")                                     -> nothing
//   is_git_service_path("/p/name.git/info/refs")                        -> true
//   is_git_service_path("/p/name.git/settings")                         -> false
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

// Whether `tail`, what follows a repository in a git HTTP path, is one of the
// files git http-backend serves to a fetch (its service table): HEAD,
// info/refs, objects/info/{alternates,http-alternates,packs}, a loose object
// objects/<2 hex>/<38 or 62 hex>, a pack objects/pack/pack-<40 or 64 hex>.pack
// or its .idx. Hex is lower-case.
bool is_git_fetch_file(std::string_view tail);

// Whether `path` (cut at its first '?') is a request git's own HTTP client
// makes of a repository: a repository part (split_git_path), then, after any
// number of '/', git-upload-pack, git-receive-pack or a fetch file. Such a
// path is the git gateway's whatever it begins with, so that a repository is
// reachable whatever its owner is called ("/p/x.git/info/refs" is the
// repository p/x, never the profile of the channel "x.git/info/refs").
bool is_git_service_path(std::string_view path);

// Whether a refusal (429, 403) on this path is answered with a notice page.
// Smart-HTTP paths are not pages; otherwise the path, cut at its first '?' or
// '#', is a page when it is "/", "/r", "/theme", "/status", "/reviews" or
// "/index.html", or begins with "/r/".
bool is_page_path(std::string_view path);

}  // namespace orvel::http
