// The repositories under the root: the one source of the repository list for
// GET /api/repos and for adoption at start-up.
//
// A repository is a directory whose name ends in ".git" (at least four
// bytes) and that holds a regular file HEAD (a link to one counts). The walk
// never enters a repository, never follows a directory entry that is a
// symbolic link, and never enters a directory whose name begins with '.'
// (the node's own ".orvel" at any depth among them: such names are never
// served). Names are the paths below the root joined with '/', invalid
// UTF-8 replaced, sorted by their bytes:
//
//   <root>/b/x.git  <root>/a/y.git  <root>/site.git  <root>/t/s/z.git
//   -> a/y.git, b/x.git, site.git, t/s/z.git
//
// A directory below the root that cannot be read is skipped and reported
// ("read \"<path>\": <error>", or "stat: <error>" for an entry whose type
// cannot be found), so one unreadable directory neither stops the node's
// start nor empties the listing; only an unreadable root fails the scan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/access/grant_table.h"
#include "node/platform/api_reply.h"

namespace orvel {

struct RepoScan {
  std::vector<std::string> repos;    // sorted
  std::vector<std::string> skipped;  // one text per directory or entry left out, in walk order
};

Result<RepoScan, std::string> scan_repos(const std::string& root);

// GET /api/repos: {"format_version":1,"narrowed":...,"repos":[...]}; with
// grants in force only the repositories the user may read, and `narrowed`
// true. 500 {"error": ...} when the root cannot be read. Without grants the
// reply also names what the scan skipped, under `skipped`, when it skipped
// anything.
ApiReply list_repos(const std::string& root, const GrantTable* grants, std::string_view user);

}  // namespace orvel
