#include "sequencer/lag_switch.h"

#include <utility>

namespace orvel {

LagSwitch::LagSwitch()
    : slot_(std::make_shared<Slot>()), on_(std::make_shared<std::atomic<bool>>(false)) {}

void LagSwitch::record(LagEvent event) {
  if (!on_->load(std::memory_order_acquire)) return;
  std::lock_guard lock(slot_->mu);
  if (slot_->sink) slot_->sink->record(std::move(event));
}

bool LagSwitch::enabled() const { return on_->load(std::memory_order_acquire); }

void LagSwitch::install(std::unique_ptr<LagSink> sink) {
  std::lock_guard lock(slot_->mu);
  // The earlier sink is released inside the lock, so no event can reach it
  // once the new one is in place.
  slot_->sink = std::move(sink);
  on_->store(true, std::memory_order_release);
}

void record_lag_event(LagSwitch& lag_switch, LagEvent event) { lag_switch.record(std::move(event)); }

bool lag_switch_enabled(const LagSwitch& lag_switch) { return lag_switch.enabled(); }

}  // namespace orvel
