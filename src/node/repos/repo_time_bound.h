// Work on one repository's files and gits that a caller waits for at most a
// bound: readiness, ref agreement and the submit pre-check.
//
// A repository can stop answering: a FIFO where git reads a file (its own
// read waits for a writer for ever), or a network mount that stalls, where
// even a stat or a read of the node's own waits in the kernel and cannot be
// interrupted. So such work runs on a thread of its own, its git runs under
// a deadline (GitDeadlineScope: a git still running then is killed with
// every process it started), and the caller waits at most the bound plus a
// short grace for the kill. Work that has not ended by then is abandoned: it
// goes on on its thread until the file system answers, and its results are
// dropped. Until it ends no other work for the same repository starts (the
// caller is answered at once), so a stalled mount costs one thread, never
// one a request; once it ends, the next work runs as any other.
//
//   std::optional<Findings> found = within_repo_bound<Findings>(repo_dir, kRepoAnswerBound,
//                                                               [=] { return compare(repo_dir); });
//   if (!found) ...  // "did not answer within 10 s"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

// How long readiness, ref agreement and the submit pre-check wait for one
// repository's files and gits.
inline constexpr std::chrono::seconds kRepoAnswerBound{10};

// Runs `work` on a thread of its own under a git deadline `bound` from now
// and waits for it at most that long plus a grace. True when it ended in
// time and none of its git runs passed the deadline. `work` must own what
// it touches (copies, shared pointers): it may outlive the call.
bool run_within_bound(const std::string& repo_dir, std::chrono::milliseconds bound, std::function<void()> work);

// The same, giving the work's result, or nothing when it did not answer.
template <class T>
std::optional<T> within_repo_bound(const std::string& repo_dir, std::chrono::milliseconds bound,
                                   std::function<T()> work) {
  auto slot = std::make_shared<std::optional<T>>();
  if (!run_within_bound(repo_dir, bound, [slot, work = std::move(work)] { *slot = work(); })) return std::nullopt;
  return std::move(*slot);
}

// The same for many repositories in one go: `work(i)` for each i, in order,
// on one thread, each under a git deadline `bound` from its own start and
// waited for at most that long plus the grace, so that a check of many
// repositories costs one hand-over, not one a repository. Work that does not
// end in time is abandoned as above (its repository, repo_dirs[i], answered
// at once until it ends) and the rest go on on another thread. One result
// each: whether work(i) ran and ended in time with no git past its deadline.
// `work` must own what it touches: it may outlive the call.
std::vector<bool> run_each_within_bound(const std::vector<std::string>& repo_dirs, std::chrono::milliseconds bound,
                                        std::function<void(size_t)> work);

// The text of the finding or refusal for a repository that did not answer.
std::string repo_did_not_answer(std::chrono::milliseconds bound);

}  // namespace orvel
