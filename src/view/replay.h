// replay_op_log: the fold of a whole op log into a fresh view.
//
// Reads every record from seq 0 to log_len - 1 with read_entry_checked,
// decodes its payload with decode_view_op and applies it with apply_op, in log
// order, and stops at the first record that cannot be read, decoded or applied.
// The error names that record's seq; its text reads
//   record 7: Review("no such review r1")
//   record 3: Log(Io(Os { code: 5, ... }))
// The store is only read; nothing is changed or truncated on failure, so the
// next attempt replays the same records again. After a successful replay the
// view's position equals log_len.
//
// The caller owns the store for the duration (at start-up no other thread can
// reach it yet); the returned view is not shared with anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "oplog/op_entry.h"
#include "oplog/op_log_store.h"
#include "view/materialized_view.h"
#include "view/view_error.h"
#include "view/view_op.h"

namespace orvel {

struct ReplayError {
  uint64_t seq = 0;  // the record that stopped the replay
  ViewError error;   // Log for a failed read, Decode, or the refusal of apply_op
  // "record {seq}: {debug form of the error}"
  std::string text() const;
};

// Called once per record right after it was applied, with the view as it now
// stands; for callers that fold more per-record state in the same pass.
using ReplayObserver = std::function<void(const OpEntry& entry, const ViewOp& op, const MaterializedView& view)>;

Result<MaterializedView, ReplayError> replay_op_log(const OpLogStore& log, const ReplayObserver& after_apply = {});

}  // namespace orvel
