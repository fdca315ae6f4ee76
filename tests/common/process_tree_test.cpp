// Ending a child ends every process it started, and the grandchildren of
// those, not only the child itself.
#include "common/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvel {
namespace {

// A process that forks `children` sleepers, each of which forks one
// sleeper of its own, and reports every pid it made through `report`.
[[noreturn]] void run_tree(int report, int children) {
  for (int i = 0; i < children; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        for (;;) ::pause();
      }
      (void)!::write(report, &grandchild, sizeof grandchild);
      for (;;) ::pause();
    }
    (void)!::write(report, &child, sizeof child);
  }
  for (;;) ::pause();
}

// Whether `pid` has ended: gone, or a zombie left for its new parent.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

TEST(ProcessTree, KillingAChildEndsEveryProcessItStarted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t root = ::fork();
  ASSERT_GE(root, 0);
  if (root == 0) {
    ::close(fds[0]);
    run_tree(fds[1], 3);
  }
  ::close(fds[1]);
  std::vector<pid_t> descendants;
  pid_t pid = 0;
  while (descendants.size() < 6 && ::read(fds[0], &pid, sizeof pid) == sizeof pid) descendants.push_back(pid);
  ::close(fds[0]);
  ASSERT_EQ(descendants.size(), 6u);
  for (pid_t d : descendants) EXPECT_FALSE(ended(d)) << d;

  kill_process_tree(root);
  int status = 0;
  ASSERT_EQ(::waitpid(root, &status, 0), root);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (pid_t d : descendants) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = ended(d);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "process " << d << " of the tree still runs";
  }
}

TEST(ProcessTree, AChildThatHasEndedIsLeftToItsWait) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(3);
  // Ended but not waited for: its pid is still its own, and nothing else is hit.
  while (!ended(child)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill_process_tree(child);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace orvel
