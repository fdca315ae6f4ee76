// Ending a child together with every process it started.
//
// A git the node runs starts others in turn (http-backend starts upload-pack
// or receive-pack, which start pack-objects, index-pack, the hooks); killing
// only the child the node waits for leaves those running, reparented away
// from the node, still holding the repository, the CPU and the quarantine
// they write. They cannot be put in a process group of their own: every
// child of the node is in the node's child group (child_group.h), so that
// all die with the node.
//
// kill_process_tree(pid) first stops the tree from the top down: it sends
// SIGSTOP to `pid`, then to every process whose parent it has stopped, and
// looks again until a look finds no new one and every process found has
// stopped (or ended), so no process of the tree can start another unseen.
// Then it sends SIGKILL to all of them. A process of the tree that does not
// stop within a short while (sleeping in the kernel) is killed all the same.
//
// `pid` must be the caller's own child, not yet waited for, so that its pid
// names it; the pids of the others are held by their stopped parents.
#pragma once

#include <sys/types.h>

namespace orvel {

void kill_process_tree(pid_t pid);

}  // namespace orvel
