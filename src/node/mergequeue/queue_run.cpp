/*
 * Serves a request to run one merge-queue round on a repository's branch. handle_queue_run checks
 * the body, claims the target, finds the repository and branch, sets up a speculation worktree and
 * hands over to run_node_queue_round, which gathers the candidates, wires up the queue and runs
 * it. The claim comes before any work on disk and is held until the worktree is removed again,
 * because the round deletes and rebuilds directories another round could be using. Candidates are
 * numbered afresh for each round, and the reply refers to them by those ordinals.
 */
#include "node/mergequeue/queue_run.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/file_text.h"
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

// Reads the branch tip and then its candidates, which for branch main of app sit under
// "app:refs/for/main/". Gives nothing when the branch is not in the view or its value is no git
// object id; a branch without candidates gives an empty list.
std::optional<QueueCandidates> collect_queue_candidates(const MaterializedView& view, const std::string& repo,
                                                        const std::string& branch) {
  auto tip_it = view.refs.find(target_key(repo, branch));
  if (tip_it == view.refs.end()) return std::nullopt;
  std::optional<std::string> tip = git_oid_hex(tip_it->second);
  if (!tip) return std::nullopt;
  QueueCandidates out{repo, branch, std::move(*tip), {}};
  const std::string prefix = repo + ":refs/for/" + branch + "/";
  uint64_t next = 1;
  // Keys are sorted, so those with the prefix form one run starting at lower_bound, and the loop
  // stops at the first other key. The prefix's closing '/' keeps candidates of "main2" out of
  // "main".
  for (auto it = view.refs.lower_bound(prefix); it != view.refs.end() && it->first.starts_with(prefix); ++it) {
    std::optional<std::string> commit = git_oid_hex(it->second);
    // A skipped ref uses up no ordinal: of three refs whose second is no git id, the first and
    // third become 1 and 2.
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

// Not reversible: "feature/x" and "feature_x" both become "feature_x". That is why a claim covers
// the directory as well as the target.
std::string sanitize_job_name(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '/' || c == '\\') c = '_';
  return out;
}

std::string target_directory_name(const std::string& repo, const std::string& branch) {
  return sanitize_job_name(repo) + "@" + sanitize_job_name(branch);
}

// Only works out the two paths and creates nothing; for app and main they are
// "app@main/speculation" and "app@main/jobs" under the queue tree.
std::pair<std::string, std::string> prepare_speculation_dirs(const std::string& queue_tree, const std::string& repo,
                                                             const std::string& branch) {
  fs::path base = fs::path(queue_tree) / target_directory_name(repo, branch);
  return {(base / "speculation").string(), (base / "jobs").string()};
}

namespace {

// The gitdir a worktree's ".git" file names ("gitdir: <path>"), made absolute
// against the worktree; nothing when `.git` is no such file.
std::optional<fs::path> named_gitdir(const std::string& speculation_dir) {
  const fs::path dot_git = fs::path(speculation_dir) / ".git";
  std::error_code ec;
  // symlink_status does not follow links, so a `.git` that is a link is refused, as is the `.git`
  // directory of an ordinary clone.
  if (fs::symlink_status(dot_git, ec).type() != fs::file_type::regular) return std::nullopt;
  if (fs::file_size(dot_git, ec) > 8192 || ec) return std::nullopt;
  Result<std::string, IoError> read = read_file_bytes(dot_git.string());
  if (!read) return std::nullopt;
  const std::string& text = *read;
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string path(trim_unicode_white_space(std::string_view(text).substr(kPrefix.size())));
  if (path.empty()) return std::nullopt;
  fs::path gitdir(path);
  return gitdir.is_absolute() ? gitdir : fs::path(speculation_dir) / gitdir;
}

}  // namespace

// Leaves a fresh worktree at `speculation_dir`, detached at the branch's commit and with no files
// checked out, or returns the error text. An existing directory is deleted only after its `.git`
// file has tied it to this repository or to one that is gone.
Status<std::string> ensure_speculation_worktree(const std::string& repository, const std::string& speculation_dir,
                                                const std::string& branch) {
  const std::string not_ours = speculation_dir + " exists and is not a worktree of this repository";
  std::error_code ec;
  // Only a clear not-found skips the cleanup. A dangling link, or a status that cannot be read,
  // counts as existing and ends in `not_ours`.
  if (fs::symlink_status(speculation_dir, ec).type() != fs::file_type::not_found) {
    // What an earlier round, a crash or a restore left is cleared: a worktree
    // registered in this repository (the name of the directory is shared by
    // targets whose names sanitize alike, so git's registration decides), or
    // one whose repository is gone. Anything else is not the queue's.
    std::optional<fs::path> gitdir = named_gitdir(speculation_dir);
    if (!gitdir) return Err(not_ours);
    // git keeps a worktree's registration in "worktrees/NAME" inside the repository, so two steps
    // up from "/srv/app.git/worktrees/speculation" is "/srv/app.git", which must be this
    // repository.
    const bool registered_here = gitdir->parent_path().filename() == "worktrees" &&
                                 canonical_or_self(gitdir->parent_path().parent_path().string()) ==
                                     canonical_or_self(repository);
    const bool orphaned = fs::symlink_status(*gitdir, ec).type() == fs::file_type::not_found;
    if (!registered_here && !orphaned) return Err(not_ours);
    fs::remove_all(speculation_dir, ec);
    if (ec) return Err("remove the last round's worktree: " + IoError::from_errno(ec.value()).text());
    if (registered_here) fs::remove_all(*gitdir, ec);
  }
  // The target's directory lets a job reach its own checkout and HOME in
  // `jobs` by name, and list nothing.
  const fs::path target_dir = fs::path(speculation_dir).parent_path();
  fs::create_directories(target_dir, ec);
  if (ec) return Err(IoError::from_errno(ec.value()).text());
  if (::chmod(target_dir.c_str(), 0711) != 0) return Err(IoError::from_errno(errno).text());
  // Registrations whose directory is gone (a queue tree removed by hand, the
  // registration removed above) would refuse the path.
  (void)run_plain_git(repository, {"worktree", "prune"});
  // The full "refs/heads/" name keeps a tag with the branch's name from being picked, and --detach
  // lets the add succeed when the branch is checked out elsewhere.
  Result<std::string, std::string> added =
      run_plain_git(repository, {"worktree", "add", "--detach", "--no-checkout", "--quiet", "--end-of-options",
                                 speculation_dir, "refs/heads/" + branch});
  if (!added) return Err(std::move(added.error()));
  // It holds the state's attributes while merging: the node's alone.
  if (::chmod(speculation_dir.c_str(), 0700) != 0) return Err(IoError::from_errno(errno).text());
  return Ok{};
}

// Best effort: a failure is dropped, and what stays behind is dealt with by
// ensure_speculation_worktree in the next round that uses the directory.
void remove_speculation_worktree(const std::string& repository, const std::string& speculation_dir) {
  (void)remove_job_worktree(repository, speculation_dir);
}

std::optional<QueueRoundResult> run_node_queue_round(const PlatformState& platform, const std::string& repository,
                                                     const std::string& repo, const std::string& branch,
                                                     const std::string& speculation_dir, LocalExecutor& executor,
                                                     const JobSettings& job_settings, uint64_t checkout_bytes) {
  // Collected again rather than passed in, as the view may have changed since handle_queue_run
  // looked; a branch gone by now ends the round with nothing.
  std::optional<QueueCandidates> found = collect_queue_candidates(platform, repo, branch);
  if (!found) return std::nullopt;
  const std::string target = target_key(repo, branch);

  // The one tip read with the candidates goes to the queue, the lander and each entry, so all of
  // them work from the same commit.
  MergeQueue queue(found->tip, std::make_unique<GitSpeculator>(speculation_dir, checkout_bytes));
  queue.job_settings = job_settings;
  QueueSigningContext signing = queue_signing_context(platform);
  queue.lander = std::make_unique<RefLander>(repository, branch, target, parse_git_oid(found->tip), platform.node_key,
                                             queue_scope_source(signing), platform.landings);
  queue.recorder = QueueRecorder{std::string(kQueueChannel), "ci/queue", target, make_queue_signer(signing)};
  for (QueueCandidate& c : found->candidates)
    queue.pending.push_back(QueueEntry{std::move(c.ref_key), found->tip, std::move(c.commit), {}, c.ordinal});

  SequencerSubmitter submitter(platform.handle);
  return run_queue_round(queue, executor, submitter);
}

// Starts as an explicit array, since a default json value would print as null when nothing merged.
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

// One static object for the process: rounds for different targets share the same slots instead of
// each getting its own count.
std::shared_ptr<JobSlots> node_job_slots() {
  static const std::shared_ptr<JobSlots> slots = std::make_shared<JobSlots>(default_job_parallelism());
  return slots;
}

// Takes both names or neither: they are tested and inserted under one hold of the mutex, and a
// clash on either refuses the claim and leaves the sets as they were.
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
  // A claim without `in_flight_` releases nothing when destroyed. The temporary that `claim`
  // returns through depends on this, or the names would be freed at once.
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

// The first step to fail decides the reply: 400 for the body, 409 for a running round, 404 for an
// unknown repository or branch, 500 for a worktree that cannot be made.
ApiReply handle_queue_run(const PlatformState& platform, const QueueRunRequest& request, std::string_view body) {
  // 1, 2. The body.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return api_error(400, std::string("body is not json: ") + e.what());
  }
  // contains() is tested first because operator[] on a non-const json object inserts a missing key
  // as null.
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
  // `claim` must stay a local of the whole function; being declared before `executor`, it is also
  // destroyed after it.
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
  // What a round cut short by the node's end left in the target's jobs
  // directory (its job worktrees, their registrations, HOMEs) goes before
  // this round adds its own: the claim keeps every other round out of it.
  clear_job_leftovers(*repository, jobs_dir);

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
  executor.users = settings.job_users ? settings.job_users : default_job_users();

  // 9, 10. The round; the worktree it worked in goes with it.
  std::optional<QueueRoundResult> result = run_node_queue_round(platform, *repository, repo, branch, speculation_dir,
                                                                executor, job_settings, settings.checkout_bytes);
  // Removed before the result is looked at, so a round that found no branch leaves no worktree
  // either.
  remove_speculation_worktree(*repository, speculation_dir);
  if (!result) return api_error(404, "no such branch on that repository");
  return ApiReply{200, render_queue_reply(repo, branch, *result)};
}

}  // namespace orvel
