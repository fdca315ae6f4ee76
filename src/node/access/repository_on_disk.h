// Where a repository name leads on disk: the one rule by which the git
// gateway (HTTP), orvel-ssh and the landing follower find a served
// repository, so that what one refuses the others refuse.
//
//   repository_on_disk("/srv/repos", "team/site.git")
//     true when /srv/repos/team and /srv/repos/team/site.git are directories
//     reached without a symbolic link and site.git holds a regular file HEAD;
//     false for a symlinked owner or repository, a plain file, a directory
//     without HEAD.
//
// The root itself may be reached through links: the operator names it.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

bool repository_on_disk(const std::string& root, std::string_view relative);

}  // namespace orvel
