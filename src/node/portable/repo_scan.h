// scan_repos: the repositories under a root, the list the export bundles.
//
// A repository is a directory whose name ends in ".git" (at least four bytes)
// and that holds a regular file HEAD (a link to one counts). The walk never
// enters a repository, never follows a directory entry that is a symbolic
// link, and skips every directory named ".orvel". Names are the paths below
// the root joined with '/', invalid UTF-8 replaced, sorted by their bytes:
//
//   <root>/a/x.git, <root>/site.git, <root>/b/c/y.git  ->  a/x.git, b/c/y.git, site.git
//
// Failures: "read {}: {}" (the directory quoted, the I/O error), "stat: {}".
//
// The listing of the repository subsystem; it lives here until that
// subsystem's own copy takes its place.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace orvel {

Result<std::vector<std::string>, std::string> scan_repos(const std::string& root);

}  // namespace orvel
