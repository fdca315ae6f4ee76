// LagSwitch: the node's LagSink, into which the lag journal is plugged.
//
// Empty and off until a sink is installed (install); once on it stays on.
// Copies share the installed sink and the flag: the decider, the sequencer and
// the platform state each hold one. The installed sink is released when the
// last copy goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "sequencer/lag_event.h"

namespace orvel {

class LagSwitch final : public LagSink {
 public:
  LagSwitch();
  LagSwitch(const LagSwitch&) = default;
  LagSwitch& operator=(const LagSwitch&) = default;

  void record(LagEvent event) override;
  bool enabled() const override;

  // Installs `sink` in place of any earlier one (which is released here) and
  // turns the switch on.
  void install(std::unique_ptr<LagSink> sink);

 private:
  struct Slot {
    // The switch's mutex (no lock text): guards `sink`. Held while the
    // installed sink's record runs, so events reach it one at a time.
    std::mutex mu;
    std::unique_ptr<LagSink> sink;
  };
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<std::atomic<bool>> on_;
};

void record_lag_event(LagSwitch& lag_switch, LagEvent event);
bool lag_switch_enabled(const LagSwitch& lag_switch);

}  // namespace orvel
