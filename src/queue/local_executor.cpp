#include "queue/local_executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/debug_string.h"
#include "common/tree_at.h"
#include "common/unique_fd.h"
#include "common/usable_cores.h"
#include "common/utf8.h"
#include "queue/queue_git.h"

namespace orvel {

namespace fs = std::filesystem;

Result<std::thread, std::string> start_job_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Err(std::string(e.what()));
  }
}

unsigned default_job_parallelism() { return usable_cores(); }

std::optional<JobIdentity> default_job_identity() {
  if (::geteuid() != 0) return std::nullopt;
  JobIdentity nobody{65534, 65534};
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r("nobody", &pw, buf, sizeof buf, &found) == 0 && found) nobody = JobIdentity{pw.pw_uid, pw.pw_gid};
  return nobody;
}

std::shared_ptr<JobUsers> default_job_users() {
  static const std::shared_ptr<JobUsers> users = [] {
    std::optional<JobIdentity> who = default_job_identity();
    return who ? JobUsers::shared(*who) : std::shared_ptr<JobUsers>();
  }();
  return users;
}

std::string set_aside_directory(const std::string& jobs_dir) {
  return (fs::path(jobs_dir).parent_path() / "set-aside").string();
}

std::string checkout_path_not_utf8(const std::string& path) {
  std::string quoted = "\"";
  size_t i = 0;
  while (i < path.size()) {
    // The longest valid run from i, then one invalid byte.
    size_t j = i;
    while (j < path.size()) {
      size_t len = 1;
      unsigned char c = static_cast<unsigned char>(path[j]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      if (j + len > path.size() || !utf8_valid(std::string_view(path).substr(j, len))) break;
      j += len;
    }
    if (j > i) {
      std::string run = debug_quoted(std::string_view(path).substr(i, j - i));
      quoted.append(run, 1, run.size() - 2);
    }
    if (j < path.size()) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(path[j]));
      quoted += buf;
      ++j;
    }
    i = j;
  }
  quoted += "\"";
  return "checkout path " + quoted + " is not UTF-8";
}

namespace {

// Runs `body` on a thread of its own whose file-system uid and gid are
// `uid` and `gid`, with no supplementary group: what it opens, changes and
// removes, it does with that user's rights. The raw calls change that one
// thread alone, which ends with the body.
Status<IoError> as_file_user(uid_t uid, gid_t gid, const std::function<Status<IoError>()>& body) {
  Status<IoError> result = Ok{};
  try {
    std::thread worker([&] {
      if (::syscall(SYS_setgroups, 0, nullptr) != 0) {
        result = Err(IoError::from_errno(errno));
        return;
      }
      ::setfsgid(gid);
      ::setfsuid(uid);
      if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid ||
          static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != gid) {
        result = Err(IoError::custom(IoError::Kind::PermissionDenied, "cannot take uid " + std::to_string(uid)));
        return;
      }
      result = body();
    });
    worker.join();
  } catch (const std::system_error& e) {
    return Err(IoError::custom(IoError::Kind::Other, e.what()));
  }
  return result;
}

}  // namespace

namespace {

// The names in the open directory `dir` (none when it cannot be read).
std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> names;
  if (DIR* stream = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 3))) {
    while (dirent* entry = ::readdir(stream)) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
  }
  return names;
}

// The deepest a removal descends, as the node, to find the parts of a tree
// that belong to another user; a tree nested deeper is set aside instead.
constexpr int kForeignPartsDepth = 64;

Status<IoError> remove_by_owner_below(int dir, const std::string& name, int depth);

// Removes, each with its own owner's rights, every directory below `name` of
// `dir` that belongs to another user than `owner` and than the node (a job
// that plants a directory of its own in another job's open HOME). The node
// only reads the directories to find them: it opens each without following
// a link and itself removes nothing but the emptied directories of others.
Status<IoError> remove_foreign_parts(int dir, const std::string& name, uid_t owner, int depth) {
  if (depth > kForeignPartsDepth) return Err(IoError::custom(IoError::Kind::Other, "nested too deep"));
  Result<UniqueFd, IoError> opened = open_directory_at(dir, name);
  if (!opened) return Err(std::move(opened.error()));
  const std::vector<std::string> names = entry_names(opened->get());
  Status<IoError> result = Ok{};
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(opened->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A directory of the node's own in a job's tree is no job's leftover:
    // it stays, and so does the tree around it.
    if (st.st_uid == ::geteuid()) continue;
    Status<IoError> s = st.st_uid != owner ? remove_by_owner_below(opened->get(), n, depth + 1)
                                           : remove_foreign_parts(opened->get(), n, owner, depth + 1);
    if (!s && result) result = std::move(s);
  }
  return result;
}

Status<IoError> remove_by_owner_below(int dir, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Status<IoError>(Ok{}) : Status<IoError>(Err(IoError::from_errno(errno)));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return Err(IoError::from_errno(errno));
    return Ok{};
  }
  auto empty_it = [dir, &name, &st] {
    if (st.st_uid == ::geteuid()) return remove_own_tree_at(dir, name);
    // Its owner empties it (the entry itself is in the node's directory,
    // which the owner may not change), then the node removes the empty
    // directory.
    return as_file_user(st.st_uid, st.st_gid, [dir, &name] { return remove_own_tree_at(dir, name); });
  };
  Status<IoError> emptied = empty_it();
  if (!emptied && ::geteuid() == 0) {
    // What the owner could not remove belongs to someone else: each such
    // part goes with its own owner's rights, then the owner tries again.
    (void)remove_foreign_parts(dir, name, st.st_uid, depth);
    emptied = empty_it();
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (!emptied) return emptied;
    return Err(IoError::from_errno(errno));
  }
  return Ok{};
}

}  // namespace

Status<IoError> remove_by_owner(int dir, const std::string& name) { return remove_by_owner_below(dir, name, 0); }

namespace {

// remove_by_owner of a path, through its parent directory.
Status<IoError> remove_path_by_owner(const std::string& path) {
  const fs::path p(path);
  Result<UniqueFd, IoError> parent = open_directory_at(AT_FDCWD, p.parent_path().string());
  if (!parent) return parent.error().os_code == ENOENT ? Status<IoError>(Ok{}) : Status<IoError>(Err(std::move(parent.error())));
  return remove_by_owner(parent->get(), p.filename().string());
}

}  // namespace

Status<std::string> remove_job_worktree(const std::string& checkout_root, const std::string& worktree) {
  if (!utf8_valid(worktree)) return Err(checkout_path_not_utf8(worktree));
  (void)remove_path_by_owner(worktree);
  (void)run_plain_git(checkout_root, {"worktree", "prune"});
  return Ok{};
}

namespace {

// remove_by_owner of every entry of the directory at `path`.
void remove_entries_by_owner(const std::string& path) {
  Result<UniqueFd, IoError> opened = open_directory_at(AT_FDCWD, path);
  if (!opened) return;
  for (const std::string& name : entry_names(opened->get())) (void)remove_by_owner(opened->get(), name);
}

}  // namespace

void clear_job_leftovers(const std::string& checkout_root, const std::string& jobs_dir) {
  remove_entries_by_owner(jobs_dir);
  // What was set aside, as far as its owners can remove it now.
  remove_entries_by_owner(set_aside_directory(jobs_dir));
  // Registrations whose directories are gone, however they went.
  (void)run_plain_git(checkout_root, {"worktree", "prune"});
}

namespace {

JobOutcome verdict_of(int status) {
  if (status == 0) return JobOutcome::passed();
  if (WIFEXITED(status)) return JobOutcome::failed(WEXITSTATUS(status));
  return JobOutcome::failed(std::nullopt);
}

// Hands a directory tree to the job's user, relative to its parent's open
// directory (tree_at.h), so no path of the tree is ever spelled out whole: a
// proposal's 4,095-byte path is handed over whatever the queue tree's
// prefix. Links are changed, not followed. Every directory is handed over
// after what it holds, so the job's user can change nothing in a directory
// while the walk is still in it.
Status<std::string> hand_over(const std::string& path, const JobIdentity& identity) {
  const fs::path p(path);
  Result<UniqueFd, IoError> parent = open_directory_at(AT_FDCWD, p.parent_path().string());
  Status<IoError> walked = parent ? walk_tree_at(parent->get(), p.filename().string(),
                                                 [&identity](int dir, const char* name, const struct stat& st) {
                                                   // A file linked from the node's repository stays
                                                   // the node's, read-only to the job.
                                                   // (Readable to it: the repository it stands in is
                                                   // closed to others, whatever its files' modes.)
                                                   if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
                                                     return S_ISREG(st.st_mode) && (st.st_mode & 0444) != 0444 &&
                                                                    ::fchmodat(dir, name, (st.st_mode & 07777) | 0444, 0) != 0
                                                                ? errno
                                                                : 0;
                                                   return ::fchownat(dir, name, identity.uid, identity.gid,
                                                                     AT_SYMLINK_NOFOLLOW) == 0
                                                              ? 0
                                                              : errno;
                                                 })
                                  : Status<IoError>(Err(std::move(parent.error())));
  if (walked) return Ok{};
  return Err("hand " + path + " to the job's user: " + walked.error().text());
}

// The jobs directory, made when missing: mode 0711, so a job reaches its own
// checkout and HOME by name but lists nothing of the others.
Status<std::string> jobs_directory(const std::string& jobs_dir) {
  std::error_code ec;
  fs::create_directories(jobs_dir, ec);
  if (ec) return Err(IoError::from_errno(ec.value()).text());
  if (::chmod(jobs_dir.c_str(), 0711) != 0) return Err(IoError::from_errno(errno).text());
  return Ok{};
}

bool needs_hand_over(const std::optional<JobIdentity>& identity) {
  return identity && (identity->uid != ::geteuid() || identity->gid != ::getegid());
}

// Moves `path` (an entry of the jobs directory) into the set-aside
// directory beside the jobs directory, under a name of its own, where no job
// is ever put.
Status<std::string> set_aside(const std::string& path) {
  const fs::path p(path);
  const std::string aside = set_aside_directory(p.parent_path().string());
  if (::mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST) return Err(IoError::from_errno(errno).text());
  static std::atomic<uint64_t> counter{0};
  const std::string name = p.filename().string() + "." + std::to_string(::getpid()) + "." +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "." +
                           std::to_string(counter.fetch_add(1));
  if (::rename(path.c_str(), (fs::path(aside) / name).c_str()) != 0) return Err(IoError::from_errno(errno).text());
  return Ok{};
}

// A fresh, empty directory at `path`, mode 0700 and the node's own until it
// is handed to its job. Whatever was there is removed first, each part by
// its owner; what cannot be removed is set aside, so a leftover never keeps
// a job from its place.
Status<std::string> private_directory(const std::string& path) {
  if (Status<IoError> cleared = remove_path_by_owner(path); !cleared) {
    if (Status<std::string> aside = set_aside(path); !aside)
      return Err("clear " + path + ": " + cleared.error().text() + "; set aside: " + aside.error());
  }
  if (::mkdir(path.c_str(), 0700) != 0) return Err(IoError::from_errno(errno).text());
  return Ok{};
}

struct Prepared {
  std::optional<DifferentialJob> job;  // absent: preparation failed
  std::string error;
  std::vector<std::string> made;  // the worktree and HOME made for it, to hand over and remove
};

// One job's life in its thread: its slot and user, the hand-over, the run,
// the end of whatever the user left running and the removal of what it left
// on disk, then the user back to the pool.
JobOutcome run_prepared_job(const LocalExecutor& executor, const DifferentialJob& job,
                            const std::vector<std::string>& made) {
  JobSlots::Held slot(executor.slots.get());
  std::optional<JobUsers::Lease> lease;
  std::optional<JobIdentity> identity = executor.job_identity;
  if (executor.users) {
    lease.emplace(executor.users->acquire());
    identity = lease->identity();
  }
  std::optional<JobOutcome> refused;
  if (needs_hand_over(identity)) {
    for (const std::string& path : made) {
      if (Status<std::string> s = hand_over(path, *identity); !s) {
        refused = JobOutcome::error("worktree", std::move(s.error()));
        break;
      }
    }
  }
  JobOutcome outcome = refused ? std::move(*refused) : run_job(job, identity);
  if (lease && executor.users->is_dedicated()) (void)kill_processes_of(*identity);
  for (const std::string& path : made) (void)remove_path_by_owner(path);
  return outcome;
}

}  // namespace

JobOutcome run_job(const DifferentialJob& job, const std::optional<JobIdentity>& identity) {
  if (job.command.empty()) return JobOutcome::error("local", "job has no command");
  JobProcessSpec spec;
  spec.program = job.command[0];
  spec.args.assign(job.command.begin() + 1, job.command.end());
  for (const auto& [name, value] : job.env) spec.env.push_back(name + "=" + value);
  spec.working_directory = job.working_directory;
  spec.identity = identity;

  const auto start = std::chrono::steady_clock::now();
  Result<JobProcess, IoError> process = spawn_job_process(spec);
  if (!process)
    return JobOutcome::error("local", "could not start `" + spec.program + "`: " + process.error().text());
  auto elapsed = [&start] {
    return std::chrono::duration_cast<JobDuration>(std::chrono::steady_clock::now() - start);
  };
  while (true) {
    // Never beyond the deadline, and a look at least every 10 ms; an end of
    // the process wakes the wait at once.
    JobDuration spent = elapsed();
    JobDuration wait = spent >= job.timeout ? JobDuration(0) : std::min(JobDuration(10), job.timeout - spent);
    Result<std::optional<int>, IoError> ended = process->wait_for(wait);
    if (!ended) {
      process->kill_and_reap();
      return JobOutcome::error("local", "could not wait on `" + spec.program + "`: " + ended.error().text());
    }
    if (*ended) return verdict_of(**ended);
    if (elapsed() >= job.timeout) {
      process->kill_and_reap();
      return JobOutcome::timed_out();
    }
  }
}

std::vector<JobOutcome> run_differential_jobs(const LocalExecutor& executor, const std::vector<DifferentialJob>& jobs) {
  std::vector<Prepared> prepared(jobs.size());
  const bool checkouts = std::any_of(jobs.begin(), jobs.end(), [](const DifferentialJob& j) { return !j.working_directory; });
  const std::vector<std::string> filters_off =
      checkouts ? filters_off_arguments(executor.checkout_root) : std::vector<std::string>{};

  // Preparation.
  for (size_t i = 0; i < jobs.size(); ++i) {
    Prepared& p = prepared[i];
    DifferentialJob job = jobs[i];
    if (!job.working_directory) {
      std::optional<std::string> hex = git_oid_hex(job.revision);
      if (!hex) {
        p.error = "subject is not a git object id";
        continue;
      }
      if (Status<std::string> made = jobs_directory(executor.jobs_dir); !made) {
        p.error = "create checkout root: " + made.error();
        continue;
      }
      std::string path = (fs::path(executor.jobs_dir) / (*hex + "-" + std::to_string(i))).string();
      if (!utf8_valid(path)) {
        p.error = checkout_path_not_utf8(path);
        continue;
      }
      // A leftover of an earlier call is cleared first; the checkout goes
      // into a directory no job can enter yet.
      if (Status<std::string> made = private_directory(path); !made) {
        p.error = "create checkout directory: " + made.error();
        continue;
      }
      p.made.push_back(path);
      // A repository of the job's own: its objects linked (or copied) from
      // the node's repository, which the job cannot enter, and the revision
      // checked out without any filter the repository's configuration
      // defines, whatever the tree's attributes name.
      Result<Ok, std::string> cloned = clone_for_job(executor.checkout_root, path, *hex, filters_off);
      if (!cloned) {
        p.error = std::move(cloned.error());
        continue;
      }
      job.working_directory = path;
    }
    if (job.env.find("HOME") == job.env.end()) {
      (void)jobs_directory(executor.jobs_dir);
      std::string home = (fs::path(executor.jobs_dir) / ("home-" + std::to_string(i))).string();
      if (Status<std::string> s = private_directory(home); !s) {
        p.error = "create job home: " + s.error();
        continue;
      }
      p.made.push_back(home);
      job.env["HOME"] = home;
    }
    p.job = std::move(job);
  }

  // Runs, in batches.
  std::vector<size_t> runnable;
  for (size_t i = 0; i < prepared.size(); ++i)
    if (prepared[i].job) runnable.push_back(i);
  std::vector<std::optional<JobOutcome>> outcomes(jobs.size());
  const size_t batch = executor.parallelism ? std::max(1u, *executor.parallelism) : std::max<size_t>(runnable.size(), 1);
  for (size_t first = 0; first < runnable.size(); first += batch) {
    size_t last = std::min(runnable.size(), first + batch);
    std::vector<std::thread> threads;
    for (size_t k = first; k < last; ++k) {
      size_t i = runnable[k];
      std::optional<JobOutcome>* slot = &outcomes[i];
      const Prepared* p = &prepared[i];
      Result<std::thread, std::string> t = executor.thread_starter([slot, p, &executor] {
        try {
          *slot = run_prepared_job(executor, *p->job, p->made);
        } catch (...) {
          *slot = JobOutcome::error("local", "the job thread panicked");
        }
      });
      if (t) threads.push_back(std::move(*t));
      else *slot = JobOutcome::error("local", "could not start a job thread: " + t.error());
    }
    for (std::thread& t : threads) t.join();
  }

  // Clean-up: what no job thread removed (a preparation that failed half
  // way, a thread that could not start), then the registrations.
  for (const Prepared& p : prepared)
    for (const std::string& path : p.made)
      if (!remove_path_by_owner(path)) (void)set_aside(path);

  // Result.
  std::vector<JobOutcome> result;
  result.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!prepared[i].job) result.push_back(JobOutcome::error("worktree", prepared[i].error.empty() ? "no checkout" : prepared[i].error));
    else if (outcomes[i]) result.push_back(std::move(*outcomes[i]));
    else result.push_back(JobOutcome::error("local", "the job thread panicked"));
  }
  return result;
}

std::vector<JobOutcome> LocalExecutor::run_jobs(const std::vector<DifferentialJob>& jobs) {
  return run_differential_jobs(*this, jobs);
}

}  // namespace orvel
