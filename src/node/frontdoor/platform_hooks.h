// What the front door reads of the log-backed platform (PlatformState) for
// health and readiness, in one place.
#pragma once

#include <cstdint>
#include <string>

namespace orvel {

struct PlatformState;

// True once the sequencer has stopped accepting writes (the log is no
// longer durable). Read without a lock.
bool platform_stopped(const PlatformState& platform);

// The number of findings of the ref-agreement check of git against the log
// (0: git and the log agree); 18446744073709551615 when no check ended
// within the wait (ref_agreement_monitor.h).
uint64_t count_ref_disagreements(PlatformState& platform, const std::string& root);

}  // namespace orvel
