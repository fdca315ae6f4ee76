// GitSlotGate: the node-wide bound on the clones, fetches and pushes whose
// git runs at once, how long a git request waits for its turn, and each
// client's share of the turns.
//
// Every git request of the gateway that is about to start `git http-backend`
// holds one permit until its git has ended and its answer is done; at most
// `permits` gits run at once. Permits are handed out in order of arrival: a
// permit given back goes to the request that has waited longest, never to
// one that arrives (or reconnects) after it. One client address, and one
// account, holds at most a share of the permits (a quarter); a waiter whose
// address or account holds its share lets the waiters behind it pass until
// one of its own permits comes back. A request that gets no permit within
// `wait_limit` of its arrival (when the server queued it: its wait in the
// server's queue counts) is answered 503 with Retry-After and starts nothing.
// The wait is longer than a holder that makes no progress keeps its permit:
// the server cuts a git client that moves less than its floor over a window
// of 10 s (http_server.h), so a waiter always outlasts the holders that stall.
// The server hands out at most git_slots_for(permits) git requests at once,
// so at most that many less `permits` wait here on threads, and it refuses a
// git request from its head once its own queue of git requests is full
// (http_server.h): requests waiting for git hold a bounded number of
// connections, each for a bounded time.
//
//   GitSlotGate gate(kGitPermits, kGitSlotWait);
//   if (GitSlotGate::Permit p = gate.enter(request->queued_at(), {address, account})) { serve(); }
//   else { answer_503(); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "node/http/client_shares.h"

namespace orvel {

// Gits of the gateway running at once.
inline constexpr size_t kGitPermits = 64;
// How long a git request waits for a permit, from its arrival: three times
// the window over which a git client without progress is cut.
inline constexpr std::chrono::milliseconds kGitSlotWait{30'000};
// The Retry-After of a git request refused for want of a permit, in seconds.
inline constexpr uint64_t kGitBusyRetryAfterSecs = 5;
// One client address, or one account, holds at most permits / this.
inline constexpr size_t kGitShareDivisor = http::kShareDivisor;

// The server's git slots for `permits`: the gits running and as many again
// waiting for a permit.
size_t git_slots_for(size_t permits);

// Whom a permit is counted for: the client's address (client_address_key)
// and its account; an empty one counts under no share ("anon" on a node
// without credentials is everyone, and so no account).
using GitClaimant = http::ShareOwner;

class GitSlotGate {
 public:
  // `permits` of 0 is taken as 1.
  GitSlotGate(size_t permits, std::chrono::milliseconds wait_limit);
  GitSlotGate(const GitSlotGate&) = delete;
  GitSlotGate& operator=(const GitSlotGate&) = delete;

  // One request's permit, or none; given back when destroyed. The gate
  // must outlive it.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), claimant_(std::move(other.claimant_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class GitSlotGate;
    Permit(GitSlotGate& gate, GitClaimant claimant) : gate_(&gate), claimant_(std::move(claimant)) {}
    GitSlotGate* gate_ = nullptr;
    GitClaimant claimant_;
  };

  // A permit, waiting until wait_limit after `arrived` for one, behind every
  // request that came before; an empty one when none came by then.
  Permit enter(std::chrono::steady_clock::time_point arrived, const GitClaimant& claimant = {});

  size_t permits() const { return permits_; }
  // Requests waiting for a permit (a gauge; stale as soon as it is read).
  size_t waiting() const;
  size_t share() const { return static_cast<size_t>(pool_.share()); }
  std::chrono::milliseconds wait_limit() const { return wait_limit_; }

 private:
  struct Waiter {
    const GitClaimant* claimant;
    bool granted = false;
    std::condition_variable wake{};
  };

  // Hands free permits to the oldest waiters that may take one. Under mu_.
  void hand_out();
  void release(const GitClaimant& claimant);

  const size_t permits_;
  const std::chrono::milliseconds wait_limit_;
  // "git slot lock": guards pool_ and waiters_. A leaf lock.
  mutable std::mutex mu_;
  http::SharedPool pool_;        // the permits held, in all and by each claimant's share
  std::list<Waiter*> waiters_;  // in order of arrival
};

}  // namespace orvel
