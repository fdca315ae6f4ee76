// The node's child group: every child the node starts (git and what git
// starts in turn: receive-pack, the unpacker, the pre-receive hook's curl;
// curl for webhooks) dies with the node, however the node ends, SIGKILL
// included.
//
// start_child_group forks a guardian: a process that does nothing but lead
// a process group of its own and read one pipe whose write end only the node
// holds (close-on-exec, so no child keeps it open). When the node ends, the
// kernel closes that end, the guardian's read returns, and the guardian kills
// its whole group with SIGKILL, itself included. Every child spawned under
// SpawnAttributes (spawn_attributes.h) joins that group, and git's own
// children inherit it. A CI job, which leads a group of its own so that its
// deadline can kill it, is outside this reach.
//
//   start_child_group();          // once, at start-up, before any child
//   child_group_id()              // > 0: the group children join
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace orvel {

// Forks the guardian and makes its group the one children join. Called once;
// a second call does nothing. The error is the fork's or the pipe's.
Status<std::string> start_child_group();

// The process group children join, or 0 when no guardian runs (children then
// stay in the node's own group).
pid_t child_group_id();

}  // namespace orvel
