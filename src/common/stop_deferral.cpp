#include "common/stop_deferral.h"

#include <signal.h>

#include <atomic>
#include <cstring>

namespace orvel {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> noted_signal{0};
std::atomic<bool> deferring{false};
struct sigaction replaced[sizeof kStopSignals / sizeof kStopSignals[0]];

extern "C" void note_stop(int sig) {
  int none = 0;
  noted_signal.compare_exchange_strong(none, sig);
}

}  // namespace

StopDeferral::StopDeferral() {
  noted_signal.store(0);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = note_stop;
  sigemptyset(&sa.sa_mask);
  // A system call the signal interrupts (a wait for git) goes on.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
    ::sigaction(kStopSignals[i], &sa, &replaced[i]);
    // An ignored signal (a node started under nohup) stays ignored.
    if (replaced[i].sa_handler == SIG_IGN) ::sigaction(kStopSignals[i], &replaced[i], nullptr);
  }
  deferring.store(true);
}

StopDeferral::~StopDeferral() {
  deferring.store(false);
  for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
    ::sigaction(kStopSignals[i], &replaced[i], nullptr);
  }
  if (const int sig = noted_signal.exchange(0); sig != 0) ::raise(sig);
}

bool stop_deferred() { return deferring.load() && noted_signal.load() != 0; }

}  // namespace orvel
