/*
 * Passes each descriptor and its job from the calling thread to one polling thread. when_ended
 * queues the pair in added_ under the lock, then writes to the eventfd; run() wakes, moves the
 * queue into a list of its own and polls that. Since that list belongs to the thread alone,
 * polling and jobs need no lock, and a job may itself call when_ended.
 */
#include "common/process_end_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

namespace orvel {

std::optional<UniqueFd> open_process(pid_t pid) {
  if (pid <= 1) return std::nullopt;
#ifdef SYS_pidfd_open
  // A pidfd is close-on-exec from birth.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  return std::nullopt;
}

bool end_process(const UniqueFd& process) {
  if (!process) return false;
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0;
#else
  return false;
#endif
}

bool runs_git_receive_pack(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string word;
  // The arguments are NUL-separated; four words are enough for "git -c name=value receive-pack",
  // where the match is the fourth.
  for (int i = 0; i < 4 && std::getline(in, word, '\0'); ++i) {
    if (word == "receive-pack" || word.ends_with("git-receive-pack")) return true;
  }
  return false;
}

ProcessEndWatch::ProcessEndWatch() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

ProcessEndWatch::~ProcessEndWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

void ProcessEndWatch::when_ended(UniqueFd process, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    added_.push_back({std::move(process), std::move(job)});
    ++waiting_count_;
  }
  wake();
}

size_t ProcessEndWatch::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_count_;
}

void ProcessEndWatch::wake() const {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wake_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void ProcessEndWatch::run() {
  std::vector<Waiting> watched;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before anything is polled again: returning here destroys the watched entries with
      // their jobs unrun.
      if (stopping_) return;
      for (Waiting& w : added_) watched.push_back(std::move(w));
      added_.clear();
    }
    fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
    // Slot 0 is the eventfd, so watched[i] is polled in fds[i + 1].
    for (const Waiting& w : watched) fds.push_back(pollfd{w.process.get(), POLLIN, 0});
    // Without an eventfd the thread looks again every 100 ms.
    const int timeout = wake_ ? -1 : 100;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // Empties the counter, or the next poll would return at once; the read after that fails with
      // EAGAIN and ends the loop.
      while (::read(wake_.get(), &count, sizeof count) > 0) {
      }
    }
    // Every process that ended (a pidfd is readable, or no longer polls
    // anything) runs its job; the rest go on being watched.
    std::vector<Waiting> still;
    for (size_t i = 0; i < watched.size(); ++i) {
      // An entry without a descriptor can never be polled as ended, so its job runs on this pass.
      if (watched[i].process && fds[i + 1].revents == 0) {
        still.push_back(std::move(watched[i]));
        continue;
      }
      std::function<void()> job = std::move(watched[i].job);
      watched[i].process.reset();
      job();
      std::lock_guard<std::mutex> lock(mutex_);
      // Lowered only after the job returns, so waiting() still counts a job that is running.
      --waiting_count_;
    }
    watched = std::move(still);
  }
}

}  // namespace orvel
