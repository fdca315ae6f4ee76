// lag.jsonl under .orvel: the sequencer's gate breaches, appended by the run
// loop. One compact JSON line each, keys sorted:
//
//   {"count":3,"event":"breaches_dropped","format_version":1}
//   {"at_unix_ms":1700000000123,"batch":4,"decision_us":812,"durable_us":104211,"event":"gate_breach","format_version":1,"gate_us":100000,"seq":41}
//
// A "breaches_dropped" line comes first when the ring overflowed since the
// last drain; then one "gate_breach" line per breach, oldest first. gate_us is
// the gate in force when the lines are written.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "sequencer/lag.h"

namespace orvel {

// The lines for what was taken; empty when nothing was.
std::string gate_breach_lines(const TakenGateBreaches& taken, uint64_t gate_us);

// Drains the breaches and appends their lines to `path` in one write (the
// file is created with 0666 less the umask). Nothing to drain writes nothing.
// A failure gives the error's text; the drained lines are then lost.
Status<std::string> append_gate_breaches(LagState& lag, const std::string& path);

}  // namespace orvel
