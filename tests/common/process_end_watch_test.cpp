// The watch runs a job once its process has ended, never before; a process
// that cannot be opened is said so; jobs still waiting when the watch goes
// are dropped unrun.
#include "common/process_end_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvel {
namespace {

// A child that sleeps until killed; reaped by the test.
pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

bool eventually(const std::atomic<int>& value, int expected) {
  for (int i = 0; i < 500 && value.load() != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return value.load() == expected;
}

TEST(ProcessEndWatch, EachJobRunsOnceItsProcessHasEndedAndNotBefore) {
  ProcessEndWatch watch;
  const pid_t first = sleeper();
  const pid_t second = sleeper();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  std::optional<UniqueFd> a = open_process(first);
  std::optional<UniqueFd> b = open_process(second);
  ASSERT_TRUE(a && b);
  std::atomic<int> ran_first{0}, ran_second{0};
  watch.when_ended(std::move(*a), [&] { ++ran_first; });
  watch.when_ended(std::move(*b), [&] { ++ran_second; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ran_first.load(), 0);
  EXPECT_EQ(watch.waiting(), 2u);

  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  EXPECT_TRUE(eventually(ran_second, 1));
  EXPECT_EQ(ran_first.load(), 0);

  // Ended but not yet reaped (a zombie) counts as ended.
  ::kill(first, SIGKILL);
  EXPECT_TRUE(eventually(ran_first, 1));
  ::waitpid(first, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran_first.load(), 1);
  EXPECT_EQ(ran_second.load(), 1);
  EXPECT_EQ(watch.waiting(), 0u);
}

TEST(ProcessEndWatch, AProcessThatIsGoneOrNotOneToWatchCannotBeOpened) {
  const pid_t gone = sleeper();
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  EXPECT_FALSE(open_process(gone));
  EXPECT_FALSE(open_process(0));
  EXPECT_FALSE(open_process(1));
  EXPECT_FALSE(open_process(-5));
}

TEST(ProcessEndWatch, JobsStillWaitingWhenTheWatchGoesAreNotRun) {
  const pid_t pid = sleeper();
  std::atomic<int> ran{0};
  {
    ProcessEndWatch watch;
    std::optional<UniqueFd> process = open_process(pid);
    ASSERT_TRUE(process);
    watch.when_ended(std::move(*process), [&] { ++ran; });
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace orvel
