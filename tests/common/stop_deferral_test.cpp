// A stop signal held back while a deferral lives: the process goes on to the
// deferral's end and then ends by that signal; an ignored signal stays
// ignored. Each case runs in a child process of its own.
#include "common/stop_deferral.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace orvel {
namespace {

struct ChildEnd {
  int status = 0;      // waitpid's status
  std::string wrote;   // what the child wrote before it ended
};

// Runs `body` in a forked child that then exits 0; `body` writes its
// progress to the descriptor it gets.
ChildEnd run_in_child(const std::function<void(int out)>& body) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    body(ends[1]);
    ::_exit(0);
  }
  ::close(ends[1]);
  ChildEnd end;
  char buf[64];
  ssize_t n;
  while ((n = ::read(ends[0], buf, sizeof buf)) > 0) end.wrote.append(buf, static_cast<size_t>(n));
  ::close(ends[0]);
  EXPECT_EQ(::waitpid(pid, &end.status, 0), pid);
  return end;
}

void say(int out, const char* text) { (void)!::write(out, text, std::strlen(text)); }

TEST(StopDeferral, AStopSignalEndsTheProcessOnlyWhenTheDeferralEnds) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const ChildEnd end = run_in_child([sig](int out) {
      {
        StopDeferral deferral;
        say(out, stop_deferred() ? "early " : "");
        ::kill(::getpid(), sig);
        say(out, stop_deferred() ? "noted " : "missed ");
      }
      say(out, "after");  // never reached: the signal ended the process
    });
    EXPECT_EQ(end.wrote, "noted ");
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), sig);
  }
}

TEST(StopDeferral, WithoutASignalOrWithAnIgnoredOneTheProcessGoesOn) {
  const ChildEnd quiet = run_in_child([](int out) {
    { StopDeferral deferral; }
    say(out, stop_deferred() ? "noted" : "went on");
  });
  EXPECT_EQ(quiet.wrote, "went on");
  EXPECT_TRUE(WIFEXITED(quiet.status));

  // A node started under nohup ignores SIGHUP: the deferral keeps it so.
  const ChildEnd ignored = run_in_child([](int out) {
    ::signal(SIGHUP, SIG_IGN);
    {
      StopDeferral deferral;
      ::kill(::getpid(), SIGHUP);
      say(out, stop_deferred() ? "noted " : "");
    }
    say(out, "went on");
  });
  EXPECT_EQ(ignored.wrote, "went on");
  EXPECT_TRUE(WIFEXITED(ignored.status));
}

}  // namespace
}  // namespace orvel
