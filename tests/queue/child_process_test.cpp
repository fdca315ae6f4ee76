#include "queue/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// At its time limit a run is killed together with what it started, and the
// run says so; nothing waits for the sleeping child.
TEST(RunBounded, ARunPastItsTimeLimitIsKilledWithWhatItStarted) {
  std::string out;
  const auto started = std::chrono::steady_clock::now();
  Result<BoundedRun, IoError> run = run_bounded(
      {"sh", "-c", "sleep 60 & echo $!; sleep 60"}, process_environment(), "/", std::chrono::milliseconds(500),
      [&out](std::string_view piece) {
        out.append(piece);
        return true;
      },
      1024);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->exited_zero());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(out.empty());
  const pid_t child = static_cast<pid_t>(std::stol(out));
  for (int i = 0; i < 500 && alive(child); ++i) usleep(10'000);
  EXPECT_FALSE(alive(child)) << "the child the run started outlived it";
}

// A sink that has read enough stops the run; standard error is kept only up
// to its cap.
TEST(RunBounded, TheSinkStopsTheRunAndStandardErrorIsCapped) {
  size_t read = 0;
  Result<BoundedRun, IoError> run = run_bounded(
      {"sh", "-c", "head -c 100000 /dev/zero >&2; yes"}, process_environment(), "/", std::chrono::seconds(60),
      [&read](std::string_view piece) {
        read += piece.size();
        return read < 1'000'000;
      },
      4096);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->stopped);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->err.size(), 4096u);
  EXPECT_LT(read, size_t{2'000'000});
}

// A job that leaves a daemon behind (forked twice, in a session of its own,
// so no group kill reaches it) does not outlive its end: not when it exits by
// itself, not when it is killed, not when its JobProcess is dropped.
TEST(JobProcess, WhatAJobLeavesBehindEndsWithIt) {
  char tmpl[] = "/tmp/orvel-jobproc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string daemon =
      "(setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' \"$PWD/daemon.pid\" </dev/null >/dev/null 2>&1 &); "
      "while [ ! -s daemon.pid ]; do sleep 0.01; done; ";
  enum class End { ByItself, Killed, Dropped };
  for (End end : {End::ByItself, End::Killed, End::Dropped}) {
    ::unlink((dir + "/daemon.pid").c_str());
    JobProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", daemon + (end == End::ByItself ? "exit 3" : "sleep 60")};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.working_directory = dir;
    std::optional<JobProcess> job;
    {
      Result<JobProcess, IoError> started = spawn_job_process(spec);
      ASSERT_TRUE(started) << started.error().text();
      job.emplace(std::move(*started));
    }
    pid_t daemon_pid = 0;
    for (int i = 0; i < 3000 && daemon_pid == 0; ++i) {
      std::ifstream in(dir + "/daemon.pid");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.ends_with("\n")) daemon_pid = static_cast<pid_t>(std::stol(text));
      else usleep(10'000);
    }
    ASSERT_NE(daemon_pid, 0) << "the daemon did not start";
    if (end == End::ByItself) {
      std::optional<int> status;
      for (int i = 0; i < 3000 && !status; ++i) {
        Result<std::optional<int>, IoError> ended = job->wait_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(ended) << ended.error().text();
        status = *ended;
      }
      ASSERT_TRUE(status.has_value()) << "the job did not end";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
    } else if (end == End::Killed) {
      job->kill_and_reap();
    } else {
      job.reset();
    }
    for (int i = 0; i < 500 && alive(daemon_pid); ++i) usleep(10'000);
    EXPECT_FALSE(alive(daemon_pid)) << "the daemon outlived its job (case " << static_cast<int>(end) << ")";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvel
