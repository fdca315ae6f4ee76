#include "node/mergequeue/queue_run.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/io_error.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "node/mergequeue/queue_wiring.h"
#include "node/platform/node_ops.h"
#include "node/repos/repo_names.h"
#include "queue/branch_name.h"
#include "queue/differential_command.h"
#include "queue/git_speculator.h"
#include "queue/queue_git.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

std::string target_key(const std::string& repo, const std::string& branch) {
  return repo + ":refs/heads/" + branch;
}

// The directory as a canonical path, or the path as given when it cannot be
// resolved (two unresolvable paths then compare as texts).
std::string canonical_or_self(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

std::optional<QueueCandidates> collect_queue_candidates(const MaterializedView& view, const std::string& repo,
                                                        const std::string& branch) {
  auto tip_it = view.refs.find(target_key(repo, branch));
  if (tip_it == view.refs.end()) return std::nullopt;
  std::optional<std::string> tip = git_oid_hex(tip_it->second);
  if (!tip) return std::nullopt;
  QueueCandidates out{repo, branch, std::move(*tip), {}};
  const std::string prefix = repo + ":refs/for/" + branch + "/";
  uint64_t next = 1;
  for (auto it = view.refs.lower_bound(prefix); it != view.refs.end() && it->first.starts_with(prefix); ++it) {
    std::optional<std::string> commit = git_oid_hex(it->second);
    if (!commit) continue;
    out.candidates.push_back(QueueCandidate{it->first, std::move(*commit), next++});
  }
  return out;
}

std::optional<QueueCandidates> collect_queue_candidates(const PlatformState& platform, const std::string& repo,
                                                        const std::string& branch) {
  auto guard = platform.cells.view->lock();
  return collect_queue_candidates(guard.view(), repo, branch);
}

std::string sanitize_job_name(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '/' || c == '\\') c = '_';
  return out;
}

std::string target_directory_name(const std::string& repo, const std::string& branch) {
  return sanitize_job_name(repo) + "@" + sanitize_job_name(branch);
}

std::pair<std::string, std::string> prepare_speculation_dirs(const std::string& queue_tree, const std::string& repo,
                                                             const std::string& branch) {
  fs::path base = fs::path(queue_tree) / target_directory_name(repo, branch);
  return {(base / "speculation").string(), (base / "jobs").string()};
}

Status<std::string> ensure_speculation_worktree(const std::string& repository, const std::string& speculation_dir,
                                                const std::string& branch) {
  const std::string not_ours = speculation_dir + " exists and is not a worktree of this repository";
  std::error_code ec;
  if (fs::symlink_status(fs::path(speculation_dir) / ".git", ec).type() != fs::file_type::not_found) {
    // Reused only when git says it belongs to this repository: the name of
    // the directory is shared by targets whose names sanitize alike.
    Result<std::string, std::string> common = run_plain_git(speculation_dir, {"rev-parse", "--git-common-dir"});
    if (!common) return Err(not_ours);
    std::string dir(trim_unicode_white_space(*common));
    fs::path common_path = fs::path(dir).is_absolute() ? fs::path(dir) : fs::path(speculation_dir) / dir;
    if (canonical_or_self(common_path.string()) != canonical_or_self(repository)) return Err(not_ours);
    return Ok{};
  }
  if (fs::symlink_status(speculation_dir, ec).type() != fs::file_type::not_found) return Err(not_ours);
  fs::create_directories(fs::path(speculation_dir).parent_path(), ec);
  if (ec) return Err(IoError::from_errno(ec.value()).text());
  Result<std::string, std::string> added =
      run_plain_git(repository, {"worktree", "add", "--detach", "--quiet", "--end-of-options", speculation_dir,
                                 "refs/heads/" + branch});
  if (!added) return Err(std::move(added.error()));
  return Ok{};
}

std::optional<QueueRoundResult> run_node_queue_round(const PlatformState& platform, const std::string& repository,
                                                     const std::string& repo, const std::string& branch,
                                                     const std::string& speculation_dir, LocalExecutor& executor,
                                                     const JobSettings& job_settings) {
  std::optional<QueueCandidates> found = collect_queue_candidates(platform, repo, branch);
  if (!found) return std::nullopt;
  const std::string target = target_key(repo, branch);

  MergeQueue queue(found->tip, std::make_unique<GitSpeculator>(speculation_dir));
  queue.job_settings = job_settings;
  QueueSigningContext signing = queue_signing_context(platform);
  queue.lander = std::make_unique<RefLander>(repository, branch, target, parse_git_oid(found->tip), platform.node_key,
                                             queue_scope_source(signing));
  queue.recorder = QueueRecorder{std::string(kQueueChannel), "ci/queue", target, make_queue_signer(signing)};
  for (QueueCandidate& c : found->candidates)
    queue.pending.push_back(QueueEntry{std::move(c.ref_key), found->tip, std::move(c.commit), {}, c.ordinal});

  SequencerSubmitter submitter(platform.handle);
  return run_queue_round(queue, executor, submitter);
}

nlohmann::json render_merged_list(const std::vector<uint64_t>& merged) {
  nlohmann::json out = nlohmann::json::array();
  for (uint64_t ordinal : merged) out.push_back(ordinal);
  return out;
}

nlohmann::json render_rejected_list(const std::vector<std::pair<uint64_t, RejectReason>>& rejected) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [ordinal, reason] : rejected) out.push_back({{"id", ordinal}, {"why", reject_reason_text(reason)}});
  return out;
}

std::string render_queue_reply(const std::string& repo, const std::string& branch, const QueueRoundResult& result) {
  nlohmann::json doc = {{"branch", branch},
                        {"format_version", 1},
                        {"merged", render_merged_list(result.merged)},
                        {"rejected", render_rejected_list(result.rejected)},
                        {"repo", repo},
                        {"stalled", result.stalled ? nlohmann::json(*result.stalled) : nlohmann::json(nullptr)},
                        {"tip", result.tip},
                        {"unreported_checks", result.unreported_checks}};
  return json_text(doc);
}

std::shared_ptr<JobSlots> node_job_slots() {
  static const std::shared_ptr<JobSlots> slots = std::make_shared<JobSlots>(default_job_parallelism());
  return slots;
}

std::optional<RoundClaim> RoundClaim::claim(std::shared_ptr<InFlightTargets> in_flight, std::string target,
                                            std::string directory) {
  {
    std::lock_guard<std::mutex> hold(in_flight->mutex);
    if (in_flight->targets.count(target) || in_flight->directories.count(directory)) return std::nullopt;
    in_flight->targets.insert(target);
    in_flight->directories.insert(directory);
  }
  return RoundClaim(std::move(in_flight), std::move(target), std::move(directory));
}

RoundClaim::RoundClaim(RoundClaim&& other) noexcept
    : in_flight_(std::move(other.in_flight_)),
      target_(std::move(other.target_)),
      directory_(std::move(other.directory_)) {
  other.in_flight_.reset();
}

RoundClaim::~RoundClaim() {
  if (in_flight_) release_round_target(*in_flight_, target_, directory_);
}

void release_round_target(InFlightTargets& in_flight, const std::string& target, const std::string& directory) {
  std::lock_guard<std::mutex> hold(in_flight.mutex);
  in_flight.targets.erase(target);
  in_flight.directories.erase(directory);
}

ApiReply handle_queue_run(const PlatformState& platform, const QueueRunRequest& request, std::string_view body) {
  // 1, 2. The body.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return api_error(400, std::string("body is not json: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("repo") || !doc.contains("branch") || !doc["repo"].is_string() ||
      !doc["branch"].is_string())
    return api_error(400, "both `repo` and `branch` are required");
  const std::string repo = doc["repo"].get<std::string>();
  const std::string branch = doc["branch"].get<std::string>();

  // 3. Only what git would take as a branch name (an empty one is looked up
  // and not found).
  if (!branch.empty() && !is_valid_branch_name(branch)) return api_error(400, kNotABranchName);

  // 4. The claim, released on every path from here.
  std::optional<RoundClaim> claim =
      RoundClaim::claim(request.in_flight, target_key(repo, branch), target_directory_name(repo, branch));
  if (!claim) return api_error(409, "a round for that target is already running");

  // 5. The repository, named as git hosting names it.
  Result<std::string, IoError> repository = validate_repo_name(request.root, repo);
  if (!repository) return api_error(404, "no such repository");
  struct stat st;
  if (::stat(repository->c_str(), &st) != 0) return api_error(404, "no such repository");

  // 6. The target in the view.
  if (!collect_queue_candidates(platform, repo, branch)) return api_error(404, "no such branch on that repository");

  // 7. The speculation worktree.
  const QueueSettings& settings = *request.settings;
  auto [speculation_dir, jobs_dir] = prepare_speculation_dirs(settings.queue_tree, repo, branch);
  if (Status<std::string> ready = ensure_speculation_worktree(*repository, speculation_dir, branch); !ready)
    return api_error(500, "the queue has no tree to work in: " + ready.error());

  // 8. The round's inputs.
  const DifferentialCommand& command = *settings.command;
  JobSettings job_settings;
  job_settings.command.push_back(command.program);
  job_settings.command.insert(job_settings.command.end(), command.args.begin(), command.args.end());
  if (command.timeout_seconds) job_settings.timeout = saturating_seconds(*command.timeout_seconds);
  job_settings.env = job_base_env(command.env);
  LocalExecutor executor(*repository, jobs_dir);
  executor.parallelism = std::nullopt;
  executor.slots = node_job_slots();

  // 9, 10. The round.
  std::optional<QueueRoundResult> result =
      run_node_queue_round(platform, *repository, repo, branch, speculation_dir, executor, job_settings);
  if (!result) return api_error(404, "no such branch on that repository");
  return ApiReply{200, render_queue_reply(repo, branch, *result)};
}

}  // namespace orvel
