// History orders kept from one ref agreement check to the next, and walks
// that outlast the check that started them.
//
// Which way two commits are ordered never changes (a commit's parents are
// part of its id), so an answer history_order gave is kept and given again
// without asking git: a check of a repository whose refs did not move since
// costs no walk. A check bounded in time (readiness, GET /api/ref-agreement,
// whose repositories are each given kRepoAnswerBound) waits for the walk
// until shortly before its deadline, and a pair the walk has not answered by
// then is given as not yet known; the walk goes on on a thread of its own,
// and the next check takes its answers, or waits for it again, but never
// starts it anew. A start, bounded by nothing, waits for every answer.
//
//   kept_history_order(repo, {{log, git}}, deadline)  -> {answer}      known, or walked in time
//                                                    -> {nullopt}     still being walked
//
// One walk runs at a time per repository; pairs another walk is not
// answering wait for it to end, and are walked by the next check. An
// unreadable answer is not kept (the operator may repair the repository),
// and at most kKeptOrders answers are kept, the oldest given up first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "node/repos/history_order.h"

namespace orvel {

inline constexpr size_t kKeptOrders = 1 << 16;

// One answer per pair, in order: nothing for a pair whose walk had not
// ended by `wait_until` (no bound: every pair is answered). The error when
// git cannot be started in the repository.
Result<std::vector<std::optional<HistoryOrderAnswer>>, std::string> kept_history_order(
    const std::string& repo_dir, const std::vector<std::pair<std::string, std::string>>& pairs,
    std::optional<std::chrono::steady_clock::time_point> wait_until);

// How many walks have started (for tests).
uint64_t history_walks_started();

}  // namespace orvel
