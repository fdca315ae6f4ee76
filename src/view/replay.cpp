/*
 * Rebuilds a view by taking the log's records one at a time through read, decode and apply, so
 * each op meets the state left by the ones before it. A failure at any step returns that record's
 * seq with the error, and the partly built view is dropped.
 */
#include "view/replay.h"

#include "view/apply_op.h"
#include "view/message_text.h"
#include "view/op_decode.h"

namespace orvel {

namespace {

ViewError log_error(OpLogError e) {
  ViewError v = ViewError::text(ViewError::Kind::Log, {});
  v.log = std::move(e);
  return v;
}

}  // namespace

std::string ReplayError::text() const { return message_text("record ", seq, ": ", error.debug()); }

Result<MaterializedView, ReplayError> replay_op_log(const OpLogStore& log, const ReplayObserver& after_apply) {
  MaterializedView view;
  const uint64_t len = log.log_len();
  for (uint64_t seq = 0; seq < len; ++seq) {
    Result<OpEntry, OpLogError> entry = log.read_entry_checked(seq);
    if (!entry) return Err(ReplayError{seq, log_error(std::move(entry.error()))});
    // Seqs recorded in the view are positions; a record out of place would
    // give every later record the wrong seq.
    if (entry->seq != seq)
      return Err(ReplayError{
          seq, log_error(OpLogError::corrupt(message_text("the record at ", seq, " carries seq ", entry->seq)))});
    Result<ViewOp, ViewError> op = decode_view_op(entry->payload);
    if (!op) return Err(ReplayError{seq, std::move(op.error())});
    Status<ViewError> applied = apply_op(view, *op);
    if (!applied) return Err(ReplayError{seq, std::move(applied.error())});
    // The default observer is empty, and calling an empty std::function throws, so it is tested
    // first.
    if (after_apply) after_apply(*entry, *op, view);
  }
  return view;
}

}  // namespace orvel
