/*
 * Supplies the clock backed by the system's steady and real-time clocks: the first call builds it,
 * once even with concurrent callers, and later calls share that stateless object.
 */
#include "node/http/front_door_clock.h"

namespace orvel::http {

namespace {

class SystemFrontDoorClock final : public FrontDoorClock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const FrontDoorClock> system_front_door_clock() {
  static const std::shared_ptr<const FrontDoorClock> clock = std::make_shared<SystemFrontDoorClock>();
  return clock;
}

}  // namespace orvel::http
