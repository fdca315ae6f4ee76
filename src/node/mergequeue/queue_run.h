// POST /api/queue/run: one merge-queue round for one branch of one
// repository, on a node started with --ci-command (the dispatcher answers 501
// itself without one).
//
// Body: {"repo":"o/r.git","branch":"main"}. Answer 200, keys sorted, compact:
//   {"branch":"main","format_version":1,"merged":[1,2],
//    "rejected":[{"id":3,"why":"CiFailure"}],"repo":"o/r.git",
//    "stalled":null,"tip":"<hex>","unreported_checks":[]}
// Refusals, {"error": text}, in the order they are tested:
//   400 "body is not json: {}"
//   400 "both `repo` and `branch` are required"
//   400 "that is not a branch name"             (what git check-ref-format --branch refuses)
//   409 "a round for that target is already running"
//                                               (also when another target is
//                                                running in the same directory)
//   404 "no such repository"                    (also a name git hosting would refuse)
//   404 "no such branch on that repository"
//   500 "the queue has no tree to work in: {}"
//
// The queue tree holds one directory per target, "{repo}@{branch}" with '/'
// and '\' replaced by '_', holding the worktree "speculation" (kept between
// one round, holding no checkout) and "jobs" (the job worktrees and HOMEs of
// one round). Each round makes its speculation worktree afresh and removes
// it when it ends, and first clears whatever a round the node's end cut
// short left in "jobs" (clear_job_leftovers). That name is not one-to-one, so it is claimed with the
// target; what is found at the speculation directory is cleared only when
// it is a worktree registered in this repository or one whose repository is
// gone (a crash, a queue tree or root restored from elsewhere).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "node/http/http_request.h"
#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"
#include "node/platform/queue_settings.h"
#include "queue/local_executor.h"
#include "queue/merge_queue.h"
#include "view/materialized_view.h"

namespace orvel {

struct QueueRunRequest {
  std::string root;  // the repository root
  const QueueSettings* settings = nullptr;           // never null here
  std::shared_ptr<InFlightTargets> in_flight;        // shared by every request
};

ApiReply handle_queue_run(const PlatformState& platform, const QueueRunRequest& request, std::string_view body);

struct QueueCandidate {
  std::string ref_key;  // "{repo}:refs/for/{branch}/..."
  std::string commit;   // plain lower-case hex
  uint64_t ordinal = 0;
  bool operator==(const QueueCandidate&) const = default;
};

struct QueueCandidates {
  std::string repo;
  std::string branch;
  std::string tip;  // the branch's commit, plain hex
  std::vector<QueueCandidate> candidates;  // in byte order of their ref keys
};

// The view's "{repo}:refs/heads/{branch}" and the proposals under
// "{repo}:refs/for/{branch}/"; nothing when the branch is absent or holds no
// git object id. Proposals without a git object id take no ordinal.
std::optional<QueueCandidates> collect_queue_candidates(const MaterializedView& view, const std::string& repo,
                                                        const std::string& branch);
// The same under "view lock".
std::optional<QueueCandidates> collect_queue_candidates(const PlatformState& platform, const std::string& repo,
                                                        const std::string& branch);

std::string sanitize_job_name(std::string_view text);
// "{sanitized repo}@{sanitized branch}".
std::string target_directory_name(const std::string& repo, const std::string& branch);
// (speculation directory, jobs directory); nothing is created.
std::pair<std::string, std::string> prepare_speculation_dirs(const std::string& queue_tree, const std::string& repo,
                                                             const std::string& branch);

// Makes a fresh speculation worktree for a round: detached at the branch,
// with nothing checked out. Found at the directory, a worktree registered in
// `repository`, or one whose gitdir no longer exists, is removed first with
// its registration (files, locks and all); anything else gives "{dir}
// exists and is not a worktree of this repository" and is left as it is.
// Registrations whose directory is missing are pruned before the add.
Status<std::string> ensure_speculation_worktree(const std::string& repository, const std::string& speculation_dir,
                                                const std::string& branch);
// Removes the round's speculation worktree and its registration.
void remove_speculation_worktree(const std::string& repository, const std::string& speculation_dir);

// The node's MergeQueue for one target, run once: GitSpeculator in the
// speculation directory with the checkout limit, RefLander on the target (moving git's ref in
// `repository` too), recorder "node/queue" / "ci/queue" with the queue
// signer. Nothing when the branch is not in the view.
std::optional<QueueRoundResult> run_node_queue_round(const PlatformState& platform, const std::string& repository,
                                                     const std::string& repo, const std::string& branch,
                                                     const std::string& speculation_dir, LocalExecutor& executor,
                                                     const JobSettings& job_settings, uint64_t checkout_bytes);

nlohmann::json render_merged_list(const std::vector<uint64_t>& merged);
nlohmann::json render_rejected_list(const std::vector<std::pair<uint64_t, RejectReason>>& rejected);
// The 200 answer's document.
std::string render_queue_reply(const std::string& repo, const std::string& branch, const QueueRoundResult& result);

// The node-wide bound on CI jobs running at once: as many as the machine has
// cores, shared by every round of the process.
std::shared_ptr<JobSlots> node_job_slots();

// A claim on a target and its directory name in the in-flight set, released
// when dropped (release_round_target).
class RoundClaim {
 public:
  // Nothing when the target or its directory name is already claimed.
  static std::optional<RoundClaim> claim(std::shared_ptr<InFlightTargets> in_flight, std::string target,
                                         std::string directory);
  RoundClaim(RoundClaim&& other) noexcept;
  RoundClaim& operator=(RoundClaim&&) = delete;
  RoundClaim(const RoundClaim&) = delete;
  ~RoundClaim();

 private:
  RoundClaim(std::shared_ptr<InFlightTargets> in_flight, std::string target, std::string directory)
      : in_flight_(std::move(in_flight)), target_(std::move(target)), directory_(std::move(directory)) {}
  std::shared_ptr<InFlightTargets> in_flight_;
  std::string target_;
  std::string directory_;
};

void release_round_target(InFlightTargets& in_flight, const std::string& target, const std::string& directory);

}  // namespace orvel
