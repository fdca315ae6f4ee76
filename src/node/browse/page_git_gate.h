// PageGitGate: the node-wide bound on the git work of the repository pages
// and /api/search.
//
// Every page that reads a repository, and every /api/search request, holds
// one permit for as long as it builds its answer; its git runs happen only
// while it holds it. So at most `permits` of them run git at once, whatever
// the number of visitors, and each holds one permit, never a second: a page
// cannot wait on itself, and a page that has its permit never waits again,
// so it is either built whole or refused before its first git run (never a
// half page).
// A tree page gives its permit back early, once its last git command has
// run: its README may then wait for a render slot (readme_renderer.h), and
// it waits without holding git work up.
//
// A request that gets no permit within `wait_limit` of its arrival is refused: the pages
// answer the 503 notice "pages_busy" with Retry-After, /api/search a 503
// JSON error. Nothing else of the node takes these permits: /healthz, the
// API and git transport never wait behind pages.
//
//   PageGitGate gate(page_git_limit_for(usable_cores()), kPageGitWait);
//   if (PageGitGate::Permit p = gate.enter()) { render(); } else { answer_503(); }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/permit_gate.h"

namespace orvel {

// How long a page waits for a permit before it is refused.
inline constexpr std::chrono::milliseconds kPageGitWait{5'000};
// The Retry-After of a refused page, in seconds.
inline constexpr uint64_t kPageBusyRetryAfterSecs = 5;
// Permits per usable core when --page-git-limit is not given.
inline constexpr size_t kPageGitPermitsPerCore = 2;

// The default bound: kPageGitPermitsPerCore per usable core, at least 2.
size_t page_git_limit_for(unsigned usable_cores);

// The server's page slots for a bound of `permits`: the pages building, and
// a quarter as many again (at least 4) waiting for a permit or answering
// without git (a reviews page, a missing repository). Every further page
// request waits in the server's queue, which holds no thread: a crowd of
// viewers wakes a few threads, not one per viewer, and what they leave
// parked (stacks, allocator caches) stays small.
size_t page_slots_for(size_t permits);

class PageGitGate {
 public:
  // `permits` of 0 is taken as 1.
  PageGitGate(size_t permits, std::chrono::milliseconds wait_limit);
  PageGitGate(const PageGitGate&) = delete;
  PageGitGate& operator=(const PageGitGate&) = delete;

  // One request's permit, or none; given back when destroyed. The gate
  // must outlive it.
  using Permit = PermitGate::Permit;

  // A permit, waiting until wait_limit after `arrived` (when the request
  // was queued: its wait in the server's queue counts) for one; an empty
  // one when none came by then.
  Permit enter(std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

  size_t permits() const { return gate_.permits(); }
  std::chrono::milliseconds wait_limit() const { return wait_limit_; }
  // Requests waiting for a permit now (a gauge).
  size_t waiting() const { return gate_.waiting(); }

 private:
  PermitGate gate_;
  const std::chrono::milliseconds wait_limit_;
};

}  // namespace orvel
