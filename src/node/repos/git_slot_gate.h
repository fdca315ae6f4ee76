// GitSlotGate: the node-wide bound on the clones, fetches and pushes whose
// git runs at once, and on how long a git request waits for its turn.
//
// Every git request of the gateway that is about to start `git http-backend`
// holds one permit until its git has ended and its answer is done; at most
// `permits` gits run at once. A request that gets no permit within
// `wait_limit` of its arrival (when the server queued it: its wait in the
// server's queue counts) is answered 503 with Retry-After and starts nothing.
// The server hands out at most git_slots_for(permits) git requests at once,
// so at most that many less `permits` wait here on threads, and it refuses a
// git request from its head once its own queue of git requests is full
// (http_server.h): requests waiting for git hold a bounded number of
// connections, each for a bounded time.
//
//   GitSlotGate gate(kGitPermits, kGitSlotWait);
//   if (GitSlotGate::Permit p = gate.enter(request->queued_at())) { serve(); } else { answer_503(); }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/permit_gate.h"

namespace orvel {

// Gits of the gateway running at once.
inline constexpr size_t kGitPermits = 64;
// How long a git request waits for a permit, from its arrival.
inline constexpr std::chrono::milliseconds kGitSlotWait{10'000};
// The Retry-After of a git request refused for want of a permit, in seconds.
inline constexpr uint64_t kGitBusyRetryAfterSecs = 5;

// The server's git slots for `permits`: the gits running and as many again
// waiting for a permit.
size_t git_slots_for(size_t permits);

class GitSlotGate {
 public:
  // `permits` of 0 is taken as 1.
  GitSlotGate(size_t permits, std::chrono::milliseconds wait_limit);
  GitSlotGate(const GitSlotGate&) = delete;
  GitSlotGate& operator=(const GitSlotGate&) = delete;

  // One request's permit, or none; given back when destroyed. The gate
  // must outlive it.
  using Permit = PermitGate::Permit;

  // A permit, waiting until wait_limit after `arrived` for one; an empty one
  // when none came by then.
  Permit enter(std::chrono::steady_clock::time_point arrived);

  size_t permits() const { return gate_.permits(); }
  std::chrono::milliseconds wait_limit() const { return wait_limit_; }

 private:
  PermitGate gate_;
  const std::chrono::milliseconds wait_limit_;
};

}  // namespace orvel
