// run_serve_loop: what the main thread does once the node serves.
//
// First the server gets the node's head policy (install_head_policy). Each
// turn: when the log has stopped being durable, print the durability line and
// end the process with status 75 (a supervisor restarts it) as soon as every
// request already handed to a thread has been answered, and at the latest 5
// seconds after the loss was first seen (meanwhile requests are still served,
// the writes among them refused 503), so that the refusals reach their
// clients; then wait up to 100 ms for the next request. Whether one arrived or
// not: read the policy files (the ACL and the protected refs) through their
// one readers (AclState, shared with the landing gate; the platform's
// protected-refs cell), so that a finished edit is in force within 100 ms even
// on an idle node, before any rewrite in place that may follow it. Only when a
// request arrived: re-read the trusted-keys file if its modification time
// changed, append the sequencer's gate breaches to .orvel/lag.jsonl, take the
// grants in force (rebuilt when the ACL generation, the accounts generation
// or the wall-clock second changed) and hand the request to a thread of its
// own (a parked one when one is free, request_threads.h), which runs the
// router. An idle node does nothing but the durability check and the policy
// files' reads (a stat each while a file is unchanged) every 100 ms.
//
// Request threads are bounded by the server, which hands out at most
// max_requests_out requests and max_git_requests_out git requests at a time. When the system refuses a new thread,
// the loop answers that request itself with 503 and a Retry-After of 1 second
// and goes on serving.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "node/access/grant_table.h"
#include "node/startup/node_context.h"
#include "node/startup/request_threads.h"

namespace orvel {

inline constexpr const char* kNotDurableLine =
    "orvel: the op log is no longer durable, so this node has stopped accepting writes; exiting so supervision "
    "restarts it. Check the filesystem backing the log.";
inline constexpr int kNotDurableExitStatus = 75;

struct RunLoopOptions {
  std::FILE* log = stderr;  // the operator's log
  // Ends the process when the log is no longer durable; tests replace it.
  std::function<void()> exit_not_durable;
  // Runs `body` on a thread of its own; false when the system refused one.
  // Tests replace it to see the refusal handled.
  std::function<bool(std::function<void()> body)> start_thread;
  // Asked before every turn; the loop returns once it says false. Tests end
  // the loop this way; the node runs it for as long as it serves.
  std::function<bool()> keep_running;
};

// Installs the node's head policy (head_policy.h) in the server, built from
// the context as start-up left it: the auth file, the accounts, the sessions,
// the internal token, the passkeys flag and the API body limit.
void install_head_policy(NodeContext& node);

// Installs the head policy, then runs until the server reports an accept failure, which it prints
// ("orvel: HTTP accept loop failed: {}") before returning.
void run_serve_loop(NodeContext& node, RunLoopOptions options = {});

// The grants in force for a request taken now: none without an ACL; else the
// cached table when the ACL generation, the accounts generation and the unix
// second are those it was built for, or a new one built from the ACL table
// and the accounts' grant lines (grant lines that do not parse are left out,
// silently).
std::shared_ptr<const GrantTable> grants_for_request(NodeContext& node, uint64_t now);

}  // namespace orvel
