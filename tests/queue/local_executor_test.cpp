/*
 * Runs real processes to check how queue jobs are started, bounded, isolated and cleaned up. The
 * RunJob tests call run_job with a ready directory and compare the outcome's text. The
 * ExecutorTest cases go through run_differential_jobs, which gives each job a checkout and a HOME
 * under the jobs directory, runs it and removes both again. The remaining tests cover removal of
 * trees owned by other users and the search for a directory that a job's user cannot enter. Cases
 * that need several users are skipped unless the tests run as root.
 */
#include "queue/local_executor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "common/tree_at.h"
#include "queue/job_reach.h"

namespace orvel {
namespace {

using testing::git;
using testing::GitRepo;
using testing::read_file;
using testing::TempDir;

// The job sees only the environment given to it, so PATH has to be passed for sh, sleep and git to
// be found.
const JobEnv kPath = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};

// The directory is given outright, so the revision is left zero; these jobs go straight to run_job
// without a checkout.
DifferentialJob shell_job(const std::string& script, const std::string& dir, JobEnv env = kPath,
                          JobDuration timeout = std::chrono::seconds(30)) {
  return DifferentialJob{ContentHash{}, {"sh", "-c", script}, dir, timeout, std::move(env)};
}

// Whether a process still runs (a zombie waiting for its reaper does not).
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The program name in /proc/<pid>/stat stands in parentheses and may itself contain a ')', so
  // the search is for the last one. The state letter follows after one space, hence close + 2.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(RunJob, ExitStatusesSignalsAndMissingPrograms) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> command;
    std::string text;
  };
  // A program that ran and failed gives "failed", while one that never started gives a "local:"
  // text naming it. Death by a signal has its own wording without an exit code, and an empty
  // command is reported instead of being run.
  const Case cases[] = {
      {{"true"}, "passed"},
      {{"sh", "-c", "exit 3"}, "failed (exit 3)"},
      {{"sh", "-c", "kill -TERM $$"}, "failed (killed by signal)"},
      {{"orvel-no-such-program"}, "local: could not start `orvel-no-such-program`: No such file or directory (os error 2)"},
      {{"./missing.sh"}, "local: could not start `./missing.sh`: No such file or directory (os error 2)"},
      {{}, "local: job has no command"},
  };
  for (const Case& c : cases) {
    DifferentialJob job{ContentHash{}, c.command, tmp.path(), std::chrono::seconds(30), kPath};
    EXPECT_EQ(job_outcome_text(run_job(job)), c.text);
  }
}

TEST(RunJob, ARelativeProgramIsFoundInTheWorkingDirectory) {
  TempDir tmp;
  testing::write_file(tmp / "ci.sh", "#!/bin/sh\nexit 4\n");
  ::chmod((tmp / "ci.sh").c_str(), 0755);
  // The program path is resolved against the job's directory, not the test's own: ci.sh exists
  // only in tmp, so exit 4 proves that the right file ran.
  EXPECT_EQ(job_outcome_text(run_job(DifferentialJob{ContentHash{}, {"./ci.sh"}, tmp.path(), std::chrono::seconds(30), kPath})),
            "failed (exit 4)");
}

TEST(RunJob, ATimeoutKillsTheWholeProcessGroup) {
  TempDir tmp;
  auto start = std::chrono::steady_clock::now();
  // The job and its child would run ten minutes: ending well before that
  // (the bound only catches a run that waited for them) is the kill's work.
  JobOutcome o = run_job(shell_job("sleep 600 & echo $! > child.pid; sleep 600", tmp.path(), kPath, std::chrono::seconds(1)));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(job_outcome_text(o), "timed out");
  // The lower bound shows that the job was given its one second; it sits a little under 1.0 to
  // leave room for clock rounding.
  EXPECT_GE(seconds, 0.95);
  EXPECT_LT(seconds, 120.0);
  pid_t child = std::stoi(read_file(tmp / "child.pid"));
  // Polls for up to a minute (6000 times 10 ms), since a killed process may take a moment to
  // vanish. That is far below the child's 600 seconds, so its natural end cannot satisfy the
  // check.
  for (int i = 0; i < 6000 && process_runs(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_runs(child));
}

TEST(RunJob, WhatIsLeftOfTheGroupIsKilledWhenTheJobEnds) {
  TempDir tmp;
  // The shell exits at once and passes while its child would sleep on for 30 seconds. The poll
  // below lasts about one second, so only a kill at the job's end explains a child that is gone.
  JobOutcome o = run_job(shell_job("sleep 30 & echo $! > child.pid; exit 0", tmp.path()));
  EXPECT_EQ(job_outcome_text(o), "passed");
  pid_t child = std::stoi(read_file(tmp / "child.pid"));
  for (int i = 0; i < 100 && process_runs(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_runs(child));
}

TEST(RunJob, TheLargestTimeoutDoesNotOverflow) {
  TempDir tmp;
  // The argument is the largest 64-bit unsigned value. Were it to wrap when turned into a duration
  // or added to the current time, the deadline could lie in the past and the job would count as
  // timed out.
  EXPECT_EQ(job_outcome_text(run_job(shell_job("exit 0", tmp.path(), kPath, saturating_seconds(18446744073709551615ULL)))),
            "passed");
}

// What the job's process sees, read from /proc while it waits: its
// environment exactly, the null device on 0, 1 and 2, no other descriptor,
// and a process group of its own.
TEST(RunJob, TheProcessGetsExactlyItsEnvironmentAndNoDescriptorOfTheNode) {
  TempDir tmp;
  // Opened without O_CLOEXEC, so a plain fork and exec would hand it on, and it would show up in
  // the list as /dev/zero.
  int leaked = ::open("/dev/zero", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaked, 0);
  ::setenv("ORVEL_NODE_SECRET", "x", 1);
  JobEnv env = kPath;
  env["LANG"] = "C";
  std::optional<JobOutcome> outcome;
  // The pid is written to pid.tmp and then renamed, so the reader finds either no pid.txt or a
  // complete one. The two seconds of sleep are the window in which /proc can be read.
  std::thread runner([&] { outcome = run_job(shell_job("echo $$ > pid.tmp; mv pid.tmp pid.txt; sleep 2", tmp.path(), env)); });
  std::string pid;
  // run_job blocks the runner thread, so this thread waits for the pid, for at most five seconds.
  for (int i = 0; i < 500 && pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid = read_file(tmp / "pid.txt");
  }
  ASSERT_FALSE(pid.empty());
  // Drops the newline that echo wrote, which would spoil the /proc path.
  pid.pop_back();
  std::string proc = "/proc/" + pid;
  std::string environ = read_file(proc + "/environ");
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    fds.push_back(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path()).string());
  }
  std::sort(fds.begin(), fds.end());
  std::string stat = read_file(proc + "/stat");
  // Joining must come after the /proc reads: the entries vanish once the process ends. It must
  // also come before outcome is read, since the runner thread writes it.
  runner.join();
  ::unsetenv("ORVEL_NODE_SECRET");
  ::close(leaked);

  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(job_outcome_text(*outcome), "passed");
  // The explicit length keeps the embedded NUL bytes, at the first of which a plain literal would
  // stop: "LANG=C" with its NUL is 7 bytes and the PATH entry with its NUL is 34, together 41.
  EXPECT_EQ(environ, std::string("LANG=C\0PATH=/usr/local/bin:/usr/bin:/bin\0", 41));
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // Skips past the name and the space after it; the next three fields are the state, the parent's
  // pid and the process group.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  // A group id equal to the pid means the job leads its own group, so killing that group cannot
  // hit the test process.
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(std::stoi(pgrp), ::getpgrp());
}

TEST(RunJob, ArgumentsWithANulByteAreRefused) {
  TempDir tmp;
  // The length of 4 keeps the NUL and the x behind it. Passed on as a C string, the argument would
  // be cut to "-c" without notice, so the job is refused before it starts.
  JobOutcome o = run_job(DifferentialJob{ContentHash{}, {"sh", std::string("-c\0x", 4)}, tmp.path(),
                                         std::chrono::seconds(5), kPath});
  EXPECT_EQ(job_outcome_text(o), "local: could not start `sh`: nul byte found in provided data");
}

// Shares a temporary directory, a repository with a base commit and a jobs directory that does not
// exist yet. The declaration order matters: repo is built from tmp, and revision from repo.
class ExecutorTest : public ::testing::Test {
 protected:
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
  std::string jobs_dir = tmp / "jobs";
  ContentHash revision = *parse_git_oid(repo.base());

  LocalExecutor executor() { return LocalExecutor(repo.dir(), jobs_dir); }
  DifferentialJob job(const std::string& script, JobEnv env = kPath, JobDuration timeout = std::chrono::seconds(30)) {
    // No directory is given, which leaves it to the executor to provide a checkout of revision as
    // the working directory.
    return DifferentialJob{revision, {"sh", "-c", script}, std::nullopt, timeout, std::move(env)};
  }
  std::string worktree_list() { return git(repo.dir(), {"worktree", "list", "--porcelain"}); }
};

TEST_F(ExecutorTest, AnEmptyListCreatesNothing) {
  // With no jobs, not even the jobs directory is made; it appears only when there is work.
  EXPECT_TRUE(run_differential_jobs(executor(), {}).empty());
  EXPECT_FALSE(std::filesystem::exists(jobs_dir));
}

TEST_F(ExecutorTest, EachJobRunsInItsOwnWorktreeWhichIsRemovedAfterwards) {
  JobEnv env0 = kPath, env1 = kPath;
  env0["OUT"] = tmp / "out0";
  env1["OUT"] = tmp / "out1";
  // Both jobs use the same revision, so the index at the end of the path is what keeps their
  // checkouts apart. Finding a.txt shows that the directory was filled before the command ran.
  std::vector<JobOutcome> out = run_differential_jobs(
      executor(), {job("pwd > \"$OUT\"; test -f a.txt", env0), job("pwd > \"$OUT\"; test -f a.txt", env1)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
  EXPECT_EQ(job_outcome_text(out[1]), "passed");
  std::string hex = repo.base();
  EXPECT_EQ(read_file(tmp / "out0"), jobs_dir + "/" + hex + "-0\n");
  EXPECT_EQ(read_file(tmp / "out1"), jobs_dir + "/" + hex + "-1\n");
  EXPECT_FALSE(std::filesystem::exists(jobs_dir + "/" + hex + "-0"));
  EXPECT_FALSE(std::filesystem::exists(jobs_dir + "/" + hex + "-1"));
  // Git's own list must be clear of the checkouts too: deleting a worktree's directory alone would
  // leave its registration behind.
  EXPECT_EQ(worktree_list().find(jobs_dir), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(jobs_dir));
}

TEST_F(ExecutorTest, AFailedPreparationIsThatJobsOutcomeAlone) {
  std::vector<DifferentialJob> jobs = {job("exit 0"), job("exit 0"), job("exit 5")};
  // A blake3 hash does not have the form of a git object id, so this job fails before its command
  // can run. Outcomes keep the order of the jobs, and the neighbours still run.
  jobs[1].revision = blake3_content_hash("not a commit");
  std::vector<JobOutcome> out = run_differential_jobs(executor(), jobs);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
  EXPECT_EQ(job_outcome_text(out[1]), "worktree: subject is not a git object id");
  EXPECT_EQ(job_outcome_text(out[2]), "failed (exit 5)");

  jobs = {job("exit 0")};
  // Forty hex digits parse as an object id, but the repository has no such commit. Only the prefix
  // is compared here, plus the fact that some reason follows it.
  jobs[0].revision = *parse_git_oid(std::string(40, 'a'));
  out = run_differential_jobs(executor(), jobs);
  std::string text = job_outcome_text(out[0]);
  EXPECT_EQ(text.rfind("worktree: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("worktree: ").size());
}

TEST_F(ExecutorTest, ALeftoverAtTheJobsPathIsReplaced) {
  std::string path = jobs_dir + "/" + repo.base() + "-0";
  // Occupies the exact path that job 0 will use. The job passes only if the stale file is gone and
  // the checkout is in place, so old content must not be merged into the new tree.
  testing::write_file(path + "/stale-marker", "old");
  std::vector<JobOutcome> out = run_differential_jobs(executor(), {job("test ! -e stale-marker && test -f a.txt")});
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ExecutorTest, ATimedOutJobsWorktreeIsRemovedAfterwards) {
  auto start = std::chrono::steady_clock::now();
  std::vector<JobOutcome> out = run_differential_jobs(executor(), {job("sleep 600", kPath, std::chrono::seconds(1))});
  EXPECT_EQ(job_outcome_text(out[0]), "timed out");
  // Bounds a hang only: the job itself would run ten minutes.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 120.0);
  // The timeout path has to clean up just as a normal end does.
  EXPECT_FALSE(std::filesystem::exists(jobs_dir + "/" + repo.base() + "-0"));
}

TEST_F(ExecutorTest, NoMoreJobsRunAtOnceThanTheBound) {
  std::string locks = tmp / "running";
  std::filesystem::create_directories(locks);
  // Opened to everyone because under root the jobs run as another user and must still create
  // directories here.
  std::filesystem::permissions(locks, std::filesystem::perms::all);
  std::vector<DifferentialJob> jobs;
  for (int i = 0; i < 5; ++i) {
    JobEnv env = kPath;
    env["LOCKS"] = locks;
    env["OUT"] = tmp / ("count" + std::to_string(i));
    // Each job marks itself with a directory named after its shell's pid, waits so that others can
    // overlap, and counts the marks. With five jobs and a bound of 2, a count of 3 would show one
    // too many running at once.
    jobs.push_back(job("mkdir \"$LOCKS/$$\"; sleep 0.3; ls \"$LOCKS\" | wc -l > \"$OUT\"; rmdir \"$LOCKS/$$\"", env));
  }
  LocalExecutor ex = executor();
  ex.parallelism = 2;
  std::vector<JobOutcome> out = run_differential_jobs(ex, jobs);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(job_outcome_text(out[i]), "passed");
    EXPECT_LE(std::stoi(read_file(tmp / ("count" + std::to_string(i)))), 2);
  }
  EXPECT_GE(default_job_parallelism(), 1u);
  // An executor gets a bound without being told: its parallelism starts at the default, which is
  // at least one.
  EXPECT_EQ(LocalExecutor("a", "b").parallelism, std::optional<unsigned>(default_job_parallelism()));
}

TEST_F(ExecutorTest, SharedSlotsBoundTheJobsOfEveryExecutorTogether) {
  // Two rounds at once, each with its own repository and executor, sharing
  // the node's two slots: never more than two jobs run.
  GitRepo other{tmp / "other"};
  std::string locks = tmp / "running";
  std::filesystem::create_directories(locks);
  std::filesystem::permissions(locks, std::filesystem::perms::all);
  // One object is shared by both executors. Two separate JobSlots would let four jobs run
  // together.
  auto slots = std::make_shared<JobSlots>(2);
  auto jobs_for = [&](const std::string& name, const std::string& base) {
    std::vector<DifferentialJob> jobs;
    for (int i = 0; i < 3; ++i) {
      JobEnv env = kPath;
      env["LOCKS"] = locks;
      env["OUT"] = tmp / (name + std::to_string(i));
      jobs.push_back(DifferentialJob{*parse_git_oid(base),
                                     {"sh", "-c", "mkdir \"$LOCKS/$$\"; sleep 0.3; ls \"$LOCKS\" | wc -l > \"$OUT\"; rmdir \"$LOCKS/$$\""},
                                     std::nullopt, std::chrono::seconds(30), env});
    }
    return jobs;
  };
  LocalExecutor a = executor();
  // The executor's own bound is switched off on both sides, so the shared slots alone can keep the
  // counts at 2 or below. Without them all six jobs could overlap.
  a.parallelism = std::nullopt;
  a.slots = slots;
  LocalExecutor b(other.dir(), tmp / "other-jobs");
  b.parallelism = std::nullopt;
  b.slots = slots;
  std::vector<JobOutcome> out_a, out_b;
  // Each thread fills its own result vector, and the vectors are read only after both joins.
  std::thread ta([&] { out_a = run_differential_jobs(a, jobs_for("a", repo.base())); });
  std::thread tb([&] { out_b = run_differential_jobs(b, jobs_for("b", other.base())); });
  ta.join();
  tb.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(job_outcome_text(out_a[i]), "passed");
    EXPECT_EQ(job_outcome_text(out_b[i]), "passed");
    EXPECT_LE(std::stoi(read_file(tmp / ("a" + std::to_string(i)))), 2);
    EXPECT_LE(std::stoi(read_file(tmp / ("b" + std::to_string(i)))), 2);
  }
}

TEST_F(ExecutorTest, AJobThreadThatCannotStartIsAnError) {
  LocalExecutor ex = executor();
  int calls = 0;
  // Stands in for thread creation: the second call fails and the others start a real thread. The
  // failure must land in the second job's outcome, leaving the jobs before and after it to run as
  // usual.
  ex.thread_starter = [&calls](std::function<void()> body) -> Result<std::thread, std::string> {
    if (++calls == 2) return Err(std::string("Resource temporarily unavailable"));
    return start_job_thread(std::move(body));
  };
  std::vector<JobOutcome> out = run_differential_jobs(ex, {job("exit 0"), job("exit 0"), job("exit 1")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
  EXPECT_EQ(job_outcome_text(out[1]), "local: could not start a job thread: Resource temporarily unavailable");
  EXPECT_EQ(job_outcome_text(out[2]), "failed (exit 1)");
  // No checkout may stay registered, including one for the job whose thread never started.
  EXPECT_EQ(worktree_list().find(jobs_dir), std::string::npos);
}

TEST_F(ExecutorTest, AJobWithoutHomeGetsAFreshEmptyOneOutsideItsWorktree) {
  JobEnv env = kPath;
  env["OUT"] = tmp / "home.txt";
  std::vector<JobOutcome> out = run_differential_jobs(
      executor(), {job("echo \"$HOME\" > \"$OUT\"; test -z \"$(ls -A \"$HOME\")\" && touch \"$HOME/x\"", env)});
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
  std::string home = read_file(tmp / "home.txt");
  ASSERT_FALSE(home.empty());
  home.pop_back();
  // The HOME lies beside the checkouts under a name with the job's index, so files written there
  // do not show up in the job's tree.
  EXPECT_EQ(home, jobs_dir + "/home-0");
  EXPECT_FALSE(std::filesystem::exists(home));

  // A HOME that the job brings along is passed through as it is.
  env["HOME"] = tmp / "given-home";
  out = run_differential_jobs(executor(), {job("echo \"$HOME\" > \"$OUT\"", env)});
  // The newline belongs to the expected text: it is joined onto the path and matches the one echo
  // writes.
  EXPECT_EQ(read_file(tmp / "home.txt"), tmp / "given-home\n");
}

TEST_F(ExecutorTest, GitVariablesOfTheNodeDoNotRedirectTheWorktrees) {
  TempDir other;
  ::setenv("GIT_DIR", (other / "nowhere").c_str(), 1);
  // Git honours GIT_DIR above the directory it is run in. If the variable reached the git calls
  // that make the checkout, they would look in a place that does not exist and the job could not
  // pass.
  std::vector<JobOutcome> out = run_differential_jobs(executor(), {job("test -f a.txt")});
  ::unsetenv("GIT_DIR");
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
}

// Under a root node, jobs run as an unprivileged user who can write the
// worktree and HOME but cannot read what the node keeps private.
TEST_F(ExecutorTest, UnderRootAJobRunsUnprivileged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(default_job_identity().has_value());
  std::string secret_dir = tmp / ".orvel";
  testing::write_file(secret_dir + "/node.key", "secret");
  // Only root may enter the directory from here on, so the key is out of the job's reach whatever
  // the mode of the file itself.
  std::filesystem::permissions(secret_dir, std::filesystem::perms::owner_all);
  JobEnv env = kPath;
  env["OUT"] = tmp / "who";
  env["SECRET"] = secret_dir + "/node.key";
  // Created beforehand and made writable for all, because the job's user has to write into a file
  // that root owns.
  std::ofstream(tmp / "who").close();
  ::chmod((tmp / "who").c_str(), 0666);
  // The job records its user and groups, then writes to a tracked file, a new directory and its
  // HOME. The final negation makes the job pass only if reading the key fails.
  std::vector<JobOutcome> out = run_differential_jobs(
      executor(), {job("id -u > \"$OUT\"; id -G >> \"$OUT\"; echo x > a.txt && mkdir build && touch \"$HOME/h\" &&"
                       " ! cat \"$SECRET\" 2>/dev/null",
                       env)});
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
  JobIdentity nobody = *default_job_identity();
  // id -G prints all groups, so a single gid shows that root's supplementary groups were dropped
  // along with its uid.
  EXPECT_EQ(read_file(tmp / "who"), std::to_string(nobody.uid) + "\n" + std::to_string(nobody.gid) + "\n");
  EXPECT_FALSE(std::filesystem::exists(jobs_dir + "/" + repo.base() + "-0"));
  EXPECT_EQ(worktree_list().find(jobs_dir), std::string::npos);

  // The identity is a setting: absent, the job runs as the node.
  LocalExecutor as_node = executor();
  as_node.job_identity = std::nullopt;
  out = run_differential_jobs(as_node, {job("id -u > \"$OUT\"", env)});
  EXPECT_EQ(read_file(tmp / "who"), "0\n");
}

// Under root a job's checkout is a repository of its own: git works in it
// while the node's repository is closed to the job, whose objects the
// checkout links stay root's.
TEST_F(ExecutorTest, UnderRootAJobsCheckoutNeedsNothingOfTheNodesRepository) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Closes the repository to everyone but root, so whatever git needs during the job must already
  // be in the checkout.
  ASSERT_EQ(::chmod(repo.dir().c_str(), 0700), 0);
  JobEnv env = kPath;
  env["REPO"] = repo.dir();
  env["WANT"] = repo.base();
  // The script checks that HEAD is the wanted commit, that status and log work, and that a commit
  // can be made. It then requires that listing the node's repository and fetching from origin both
  // fail.
  std::vector<JobOutcome> out = run_differential_jobs(
      executor(), {job("test \"$(git rev-parse HEAD)\" = \"$WANT\" && git status --porcelain >/dev/null &&"
                       " git log --format=%s | grep -qx base && git -c user.name=j -c user.email=j@x commit -q"
                       " --allow-empty -m mine && ! ls \"$REPO\" 2>/dev/null && ! git fetch -q origin 2>/dev/null",
                       env)});
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
  // Hard links share one inode, so changing the owner of a linked object in the checkout would
  // change it here as well. Every entry must therefore still belong to uid 0.
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo.dir() + "/.git/objects")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path() << " was handed to the job";
  }
  EXPECT_FALSE(std::filesystem::exists(jobs_dir + "/" + repo.base() + "-0"));
}

// What the node cannot remove at a job's place (a directory of root's in a
// leftover HOME) is set aside beside the jobs directory: the job gets a
// fresh HOME, and the leftover is never in a later job's way.
TEST_F(ExecutorTest, ALeftoverNobodyMayRemoveIsSetAsideAndTheJobRunsInItsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only then does a leftover belong to another user";
  const JobIdentity other{4242421, 4242421};
  const std::string home = jobs_dir + "/home-0";
  testing::write_file(home + "/rootdir/file", "root's");
  // Only the top directory changes hands; rootdir inside stays root's. Removal with the owner's
  // rights then fails, because that owner may not delete a file from root's directory.
  ASSERT_EQ(::lchown(home.c_str(), other.uid, other.gid), 0);
  JobEnv env = kPath;
  env["OUT"] = tmp / "home.txt";
  std::vector<JobOutcome> out =
      run_differential_jobs(executor(), {job("test -z \"$(ls -A \"$HOME\")\" && echo \"$HOME\" > \"$OUT\"", env)});
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
  EXPECT_EQ(read_file(tmp / "home.txt"), home + "\n");
  // Both the job's fresh HOME and the old one are gone from the jobs directory, so the name home-0
  // is free again.
  EXPECT_TRUE(testing::entries(jobs_dir).empty());
  const std::vector<std::string> aside = testing::entries(set_aside_directory(jobs_dir));
  ASSERT_EQ(aside.size(), 1u);
  // The leftover was moved whole, not partly emptied: root's file still has its content.
  EXPECT_EQ(read_file(set_aside_directory(jobs_dir) + "/" + aside[0] + "/rootdir/file"), "root's");
  // Set aside, it is left as it is: the next call runs as well.
  out = run_differential_jobs(executor(), {job("exit 0")});
  EXPECT_EQ(job_outcome_text(out[0]), "passed");
}

TEST(RemoveJobWorktree, ANonUtf8PathIsRefusedAndNamedWithEscapes) {
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and the b would be read as part of it. In the message the bad byte and the quote both appear
  // escaped.
  Status<std::string> s = remove_job_worktree("/nowhere", std::string("/tmp/a\xFF" "b\"c"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "checkout path \"/tmp/a\\xFFb\\\"c\" is not UTF-8");
}

TEST(RemoveJobWorktree, ADirectoryThatIsNoWorktreeIsDeleted) {
  TempDir tmp;
  GitRepo repo(tmp / "repo");
  testing::write_file(tmp / "stray/file", "x");
  // The directory was never registered with git, so the call has to delete it as a plain directory
  // and still report success.
  EXPECT_TRUE(remove_job_worktree(repo.dir(), tmp / "stray").ok());
  EXPECT_FALSE(std::filesystem::exists(tmp / "stray"));
}

// What a job leaves is removed with its owner's rights and without following
// a link: a link to a directory of root's, and a directory of root's that
// stands in the job's tree (as one swapped in would), keep every file; the
// job's own entries go, a directory it closed to itself (mode 0) included.
TEST(RemoveJobWorktree, ATreeIsRemovedWithItsOwnersRightsAndFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only then does a tree belong to another user";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const JobIdentity job_user{4242420, 4242420};
  const std::string victim = tmp / "victim";
  for (int i = 0; i < 20; ++i) testing::write_file(victim + "/f" + std::to_string(i), "keep");
  const std::string tree = tmp / "jobs/abc-0";
  testing::write_file(tree + "/own/deep/file", "x");
  testing::write_file(tree + "/closed/file", "x");
  testing::write_file(tree + "/rootdir/file", "root's");
  std::filesystem::create_symlink(victim, tree + "/link");
  std::filesystem::create_symlink(victim, tree + "/own/link");
  // The empty string names the tree itself. /rootdir is left out on purpose and stays root's, and
  // lchown changes the links themselves instead of the directory they point to.
  for (const char* p : {"", "/own", "/own/deep", "/own/deep/file", "/closed", "/closed/file", "/link", "/own/link"})
    ASSERT_EQ(::lchown((tree + p).c_str(), job_user.uid, job_user.gid), 0) << p;
  ::chmod((tree + "/closed").c_str(), 0);

  // Removal works from an open descriptor of the parent directory plus the entry's name, so the
  // parent is not looked up again by path.
  Result<UniqueFd, IoError> jobs = open_directory_at(AT_FDCWD, tmp / "jobs");
  ASSERT_TRUE(jobs);
  EXPECT_FALSE(remove_by_owner(jobs->get(), "abc-0").ok()) << "root's directory cannot go";
  EXPECT_EQ(testing::entries(victim).size(), 20u) << "a link was followed";
  EXPECT_EQ(read_file(tree + "/rootdir/file"), "root's");
  std::vector<std::string> left = testing::entries(tree);
  // A failure does not stop the rest: own, the closed directory and both links are gone, and only
  // the part that the owner has no right to empty remains.
  EXPECT_EQ(left, std::vector<std::string>{"rootdir"});

  // Once what stands in it is the owner's, the whole tree goes, the entry too.
  ASSERT_EQ(::lchown((tree + "/rootdir").c_str(), job_user.uid, job_user.gid), 0);
  ASSERT_EQ(::lchown((tree + "/rootdir/file").c_str(), job_user.uid, job_user.gid), 0);
  EXPECT_TRUE(remove_by_owner(jobs->get(), "abc-0").ok());
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_TRUE(remove_by_owner(jobs->get(), "abc-0").ok()) << "a missing entry is success";
}

// A tree that one job opened to all, where other users planted directories
// of their own (closed to themselves, nested, in a sticky directory): each
// part goes with its own owner's rights, and the whole tree goes.
TEST(RemoveJobWorktree, EachPartOfATreeGoesWithItsOwnersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only then does a tree belong to other users";
  TempDir tmp;
  // Three distinct users, so that no single owner's rights are enough to empty the tree.
  const JobIdentity a{4242422, 4242422}, b{4242423, 4242423}, c{4242424, 4242424};
  const std::string tree = tmp / "jobs/home-0";
  testing::write_file(tree + "/own/sticky/b/deep/f", "b's");
  testing::write_file(tree + "/b/c/f", "c's");
  testing::write_file(tree + "/b/f", "b's");
  struct Owned {
    const char* path;
    JobIdentity who;
    mode_t mode;
  };
  // Ownership changes hands on the way down: a holds the top, b has directories under it, and c
  // has one inside b's. Removal must therefore switch users by directory, not once for the whole
  // tree.
  for (const Owned& o : std::vector<Owned>{{"", a, 0777},
                                          {"/own", a, 0777},
                                          {"/own/sticky", a, 01777},
                                          {"/own/sticky/b", b, 0700},
                                          {"/own/sticky/b/deep", b, 0},
                                          {"/own/sticky/b/deep/f", b, 0600},
                                          {"/b", b, 0777},
                                          {"/b/f", b, 0600},
                                          {"/b/c", c, 0},
                                          {"/b/c/f", c, 0600}}) {
    ASSERT_EQ(::lchown((tree + o.path).c_str(), o.who.uid, o.who.gid), 0) << o.path;
  }
  // Mode 0 shuts out even the owner, who has to reopen the directory before emptying it. In the
  // sticky directory an entry can be removed only by its own owner, the directory's owner or root.
  for (const Owned& o : std::vector<Owned>{{"/own/sticky/b/deep", b, 0}, {"/b/c", c, 0}, {"/own/sticky", a, 01777}})
    ASSERT_EQ(::chmod((tree + o.path).c_str(), o.mode), 0) << o.path;

  Result<UniqueFd, IoError> jobs = open_directory_at(AT_FDCWD, tmp / "jobs");
  ASSERT_TRUE(jobs);
  Status<IoError> removed = remove_by_owner(jobs->get(), "home-0");
  // The message after the expectation is evaluated only when it fails, so error() is not called on
  // a success.
  EXPECT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_FALSE(std::filesystem::exists(tree));
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// A job's user reaches a directory only through searchable parents.
TEST(JobReach, TheFirstDirectoryTheJobUserCannotSearchIsNamedWithItsMode) {
  TempDir tmp;
  const std::string closed = tmp / "closed";
  std::filesystem::create_directories(closed + "/queue");
  ::chmod(closed.c_str(), 0700);
  struct stat st {};
  ASSERT_EQ(::stat(closed.c_str(), &st), 0);
  // An identity that is neither the owner nor in the group needs o+x.
  const JobIdentity stranger{st.st_uid + 4242, st.st_gid + 4242};
  // The last three parts of the path do not exist. The answer must still be closed, the first
  // directory on the way down that the stranger cannot pass.
  std::optional<Unsearchable> at = first_unsearchable(closed + "/queue/not/made/yet", stranger);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->dir, closed);
  // The mask keeps the permission bits and drops any file type bits that stat reports in the same
  // field.
  EXPECT_EQ(at->mode & 07777, 0700u);
  EXPECT_EQ(unreachable_queue_tree_text("q", stranger, *at),
            "queue tree q: CI jobs run as uid " + std::to_string(stranger.uid) + " and cannot enter " + closed +
                " (mode 0700); make it searchable (chmod o+x " + closed + ") or choose a --queue-tree they can reach");
  // Its owner, root, and anyone once o+x is set pass; so does a relative path.
  EXPECT_EQ(first_unsearchable(closed + "/queue", JobIdentity{st.st_uid, st.st_gid + 4242}), std::nullopt);
  EXPECT_EQ(first_unsearchable(closed + "/queue", JobIdentity{0, 0}), std::nullopt);
  ::chmod(closed.c_str(), 0701);
  // Mode 0701 gives others search permission without read, and that is enough to pass through.
  EXPECT_EQ(first_unsearchable(closed + "/queue", stranger), std::nullopt);
  ::chmod((closed + "/queue").c_str(), 0770);
  // The last directory is checked like its parents: closed now lets the stranger through, but 0770
  // on queue gives others nothing, so queue itself is named.
  at = first_unsearchable(closed + "/queue", stranger);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->dir, closed + "/queue");
}

TEST(RunJob, AJobThatCannotEnterItsWorktreeSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a root node runs jobs as another user";
  TempDir tmp;
  const std::string closed = tmp / "closed";
  std::filesystem::create_directories(closed + "/work");
  ::chmod(closed.c_str(), 0700);
  const JobIdentity nobody = *default_job_identity();
  // The directory exists and sh can be found, so the only obstacle is the 0700 parent, which keeps
  // the unprivileged user out.
  DifferentialJob job = shell_job("true", closed + "/work");
  // The message names the directory and the uid; without them, the bare "could not start" would
  // point at the program instead of the path.
  EXPECT_EQ(job_outcome_text(run_job(job, nobody)),
            "local: could not start `sh`: cannot enter the working directory " + closed + "/work as uid " +
                std::to_string(nobody.uid) + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace orvel
