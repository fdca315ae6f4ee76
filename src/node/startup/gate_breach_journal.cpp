/*
 * Turns breaches of the lag gate into JSON lines and appends them to a journal file.
 * append_gate_breaches takes the pending breaches out of the LagState and has gate_breach_lines
 * format them before the file is opened. With nothing taken, the file is neither opened nor
 * created.
 */
#include "node/startup/gate_breach_journal.h"

#include <fcntl.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "common/file_system.h"
#include "common/json_text.h"

namespace orvel {

std::string gate_breach_lines(const TakenGateBreaches& taken, uint64_t gate_us) {
  std::string out;
  // The dropped count, when there is one, goes ahead of the breaches.
  if (taken.dropped != 0) {
    nlohmann::json line = {{"count", taken.dropped}, {"event", "breaches_dropped"}, {"format_version", 1}};
    out += json_text(line);
    out += '\n';
  }
  for (const GateBreach& b : taken.breaches) {
    nlohmann::json line = {{"at_unix_ms", b.at_unix_ms}, {"batch", b.batch},        {"decision_us", b.decision_us},
                           {"durable_us", b.durable_us}, {"event", "gate_breach"}, {"format_version", 1},
                           {"gate_us", gate_us},         {"seq", b.seq}};
    out += json_text(line);
    out += '\n';
  }
  return out;
}

Status<std::string> append_gate_breaches(LagState& lag, const std::string& path) {
  TakenGateBreaches taken = take_gate_breaches(lag);
  if (taken.dropped == 0 && taken.breaches.empty()) return Ok{};
  const std::chrono::nanoseconds gate = read_lag_gate(lag);
  uint64_t gate_us = 0;
  // A zero or negative gate stays 0; cast to unsigned, a negative count would become a huge one.
  if (gate.count() > 0) {
    const uint64_t ns = static_cast<uint64_t>(gate.count());
    // Rounds down: 1,500,999 ns gives 1500.
    gate_us = ns / 1000;  // seconds * 1e6 + nanoseconds / 1000, which cannot overflow from a u64 of nanoseconds
  }
  const std::string lines = gate_breach_lines(taken, gate_us);
  FileSystem& fs = real_file_system();
  Result<FileHandle, IoError> file = fs.open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!file) return Err(file.error().text());
  if (Status<IoError> s = write_all(fs, file->fd(), lines); !s) return Err(s.error().text());
  // Closing can report a write error that the write itself did not.
  if (Status<IoError> s = file->close(); !s) return Err(s.error().text());
  return Ok{};
}

}  // namespace orvel
