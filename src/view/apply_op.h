// apply_op: the only operation that changes a MaterializedView.
//
// Runs validate_op first; on a refusal it returns that error and the view is
// exactly as before (position included). Otherwise it carries out the effect of
// the op's kind, recording the view's current position as the seq of whatever
// it writes, and advances the position by one, also when the effect leaves the
// maps as they were (deleting a ref or workspace that does not exist). Only
// `kind` is read; format_version, scope, provenance and depends are not.
//
// apply_op also keeps the view's secondary indexes; no other code may.
// Effects that need a record validation just found stop the process with a
// "validate proved ..." text when it is missing anyway: that cannot happen
// while the view lock is held across validate and apply, and a half-applied op
// would be worse than stopping.
//
// What an op implies on its own, whatever the view (today the digest of an
// attestation), can be derived beforehand, on any thread, with derive_op and
// handed to apply_op, so the thread that applies ops in order does not
// compute it: start-up derives it while it decodes the log on several cores.
#pragma once

#include <optional>

#include "common/result.h"
#include "oplog/content_hash.h"
#include "view/materialized_view.h"
#include "view/view_error.h"
#include "view/view_op.h"

namespace orvel {

Status<ViewError> apply_op(MaterializedView& view, const ViewOp& op);

// What apply_op derives from an op alone.
struct OpDerivations {
  // ref_snapshot_digest of a RecordRefSnapshot's snapshot; absent for other kinds.
  std::optional<ContentHash> snapshot_digest;
};

OpDerivations derive_op(const ViewOp& op);

// apply_op with `derived` = derive_op(op) computed beforehand; the same
// outcome and the same view. `derived` must come from this op.
Status<ViewError> apply_op(MaterializedView& view, const ViewOp& op, const OpDerivations& derived);

}  // namespace orvel
