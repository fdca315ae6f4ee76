// LocalExecutor: runs a train's CI jobs as child processes of the node.
//
// run_differential_jobs, for the jobs of one call:
//  1. Preparation, on the calling thread, job by job (position i from 0): a
//     job with a working directory is used as it is; otherwise its revision is
//     checked out at `jobs_dir`/"{hex}-{i}" (a leftover at that path is
//     removed first) into a repository of the job's own (clone_for_job,
//     queue_git.h): git in the checkout needs nothing of `checkout_root`,
//     which the node keeps closed to job users. A job whose environment
//     names no HOME gets a fresh empty directory `jobs_dir`/"home-{i}" as
//     HOME, outside its checkout. Both are made mode 0700 by the node, so no
//     job can enter them before they are its own; `jobs_dir` is mode 0711.
//  2. Runs, in batches of at most `parallelism` jobs, one thread per job; a
//     batch starts when the one before it has ended. A job thread takes a
//     slot of `slots` and then a user of `users` (job_users.h), hands its
//     checkout and HOME to that user (all but the object files linked from
//     `checkout_root`, which stay the node's, readable and not writable),
//     runs the job, kills every process left under the user (a dedicated
//     pool) and removes the checkout and HOME (remove_by_owner) before it
//     gives the user back.
//  3. Clean-up, after every job has ended: what a job thread could not remove
//     is removed the same way, or else set aside (set_aside_directory).
//  4. One outcome per job in job order; a failed preparation is the Error
//     {"worktree", text} of that job alone.
//
// Isolation of a job (run_job): its own process group; exactly its
// environment; the null device as its standard streams; none of the node's
// other descriptors; under a root node a uid and gid of its own with no
// supplementary groups (job_users.h; `nobody` when the operator gives no
// range, one job at a time), so it can write its checkout and HOME but not
// another job's, nor anything the node keeps closed, such as `.orvel` and
// the repositories. At the deadline the whole process group is killed with
// SIGKILL, and when the job ends whatever is left of its group is killed
// too, before its checkout is removed.
//
// Nothing a job could have written is removed through a path or a link: the
// tree is walked one directory descriptor at a time without following links
// (tree_at.h), by a thread whose file-system identity is the tree's owner,
// so the walk has no more rights than the job had; a directory of another
// user inside it goes the same way with that user's rights. A leftover that
// cannot be removed at a job's place is moved aside, so it never keeps a
// later job from its place.
//
// The checkout's parent directories must be searchable by the job's uid.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "queue/child_process.h"
#include "queue/differential_job.h"
#include "queue/job_slots.h"
#include "queue/job_users.h"

namespace orvel {

// Starts one job thread running `body`; the error text when the system cannot
// start a thread.
using JobThreadStarter = std::function<Result<std::thread, std::string>(std::function<void()> body)>;
Result<std::thread, std::string> start_job_thread(std::function<void()> body);

// The cores this process may run on (usable_cores, at least 1): the default
// bound of jobs at once.
unsigned default_job_parallelism();
// Under a root node the uid and gid of "nobody" (65534 when the user is
// missing); otherwise none (jobs run as the node's user).
std::optional<JobIdentity> default_job_identity();
// The process's one pool of default_job_identity (nobody under a root node,
// so its jobs run one at a time); none under another user.
std::shared_ptr<JobUsers> default_job_users();

class LocalExecutor final : public JobExecutor {
 public:
  LocalExecutor(std::string checkout_root_, std::string jobs_dir_)
      : checkout_root(std::move(checkout_root_)), jobs_dir(std::move(jobs_dir_)) {}

  // At most this many jobs run at once; absent: all jobs of a call at once.
  std::optional<unsigned> parallelism = default_job_parallelism();
  // The repository in which job worktrees are added and removed.
  std::string checkout_root;
  // The directory that holds the job worktrees and HOMEs.
  std::string jobs_dir;
  // The uid and gid jobs run as when `users` is absent; absent: the node's own.
  std::optional<JobIdentity> job_identity = default_job_identity();
  // Shared with other executors: each job runs as an identity lent by this
  // pool for its whole life (it decides over `job_identity`).
  std::shared_ptr<JobUsers> users;
  // How job threads are started (a test fails it to show the fallback).
  JobThreadStarter thread_starter = start_job_thread;
  // Shared with other executors: a job waits for one of these slots before
  // its process starts (the node's bound across all rounds); absent: none.
  std::shared_ptr<JobSlots> slots;

  std::vector<JobOutcome> run_jobs(const std::vector<DifferentialJob>& jobs) override;
};

std::vector<JobOutcome> run_differential_jobs(const LocalExecutor& executor, const std::vector<DifferentialJob>& jobs);

// Runs one job whose working directory is set (or that runs in the node's own
// directory when it is not), as `identity` when given.
JobOutcome run_job(const DifferentialJob& job, const std::optional<JobIdentity>& identity = std::nullopt);

// Removes `name` of the open directory `dir`: an entry that is no directory
// is unlinked; a directory tree is removed with remove_own_tree_at by a
// thread whose file-system uid and gid are the directory's owner's (with no
// supplementary group), and its emptied directory is then removed from `dir`.
// Under a root node, when the owner cannot empty it, every directory below
// that belongs to another user (not the node) is removed the same way with
// its own owner's rights, down to 64 levels, and the owner tries again.
// Nothing is followed through a link; a missing entry is success.
Status<IoError> remove_by_owner(int dir, const std::string& name);

// Removes a worktree with remove_by_owner, then prunes the registrations whose
// directories are gone; fails only when the path is not valid UTF-8.
Status<std::string> remove_job_worktree(const std::string& checkout_root, const std::string& worktree);

// Clears what a call cut short (the node killed while its jobs ran) left in
// `jobs_dir`: every job checkout, every HOME, anything else, and what was set
// aside, each with remove_by_owner; then prunes the registrations whose
// directories are gone (worktrees of older nodes' jobs).
// Only for a jobs directory no call is using.
void clear_job_leftovers(const std::string& checkout_root, const std::string& jobs_dir);

// Where a leftover of `jobs_dir` that could not be removed is moved (mode
// 0700, the node's, beside the jobs directory): "<jobs_dir>/../set-aside".
std::string set_aside_directory(const std::string& jobs_dir);

// "checkout path {} is not UTF-8" with the path quoted, invalid bytes as \xNN.
std::string checkout_path_not_utf8(const std::string& path);

}  // namespace orvel
