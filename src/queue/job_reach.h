// Whether a CI job's user can reach a directory: a job running as another
// uid (nobody, under a root node) enters its worktree below the queue tree
// only when every directory on the way grants it search permission.
//
//   first_unsearchable("/tmp/tmp.x1/queue", {65534, 65534})
//     -> {"/tmp/tmp.x1", 040700}   (mktemp -d makes mode 0700)
//
// The path is made absolute and its existing part resolved (symlinks
// followed); each existing directory from "/" down to the path itself is
// tested with the identity's uid and gid and no supplementary group, as a
// job runs. Directories not made yet are the node's own to make, searchable.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "queue/child_process.h"

namespace orvel {

struct Unsearchable {
  std::string dir;  // the first directory the identity cannot search
  mode_t mode = 0;  // its st_mode
  bool operator==(const Unsearchable&) const = default;
};

std::optional<Unsearchable> first_unsearchable(const std::string& path, const JobIdentity& identity);

// The start-up refusal of a queue tree the job user cannot reach:
// "queue tree {tree}: CI jobs run as uid {uid} and cannot enter {dir} (mode
// 0700); make it searchable (chmod o+x {dir}) or choose a --queue-tree they
// can reach".
std::string unreachable_queue_tree_text(const std::string& tree, const JobIdentity& identity, const Unsearchable& at);

}  // namespace orvel
