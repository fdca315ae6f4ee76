#include "queue/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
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

}  // namespace
}  // namespace orvel
