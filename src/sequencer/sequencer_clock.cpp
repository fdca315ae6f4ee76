/*
 * Supplies one shared clock object that reads the system's steady and real-time clocks directly.
 */
#include "sequencer/sequencer_clock.h"

namespace orvel {

namespace {

class SystemSequencerClock final : public SequencerClock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

std::shared_ptr<const SequencerClock> system_sequencer_clock() {
  // Built on the first call; concurrent first callers still get the same object.
  static const auto clock = std::make_shared<const SystemSequencerClock>();
  return clock;
}

}  // namespace orvel
