// validate_op: the view's own preconditions for each op kind.
//
// Reads the view and the op's `kind` (nothing else of the op) and changes
// nothing. Rules run in a fixed order per kind and the first that fails is the
// answer, one ViewError whose text is what a refused client reads. Deterministic:
// the same view and op always give the same answer. Which channel may author a
// kind, signatures, scopes and the landing gate are the admission check's
// business, not this function's.
//
// Callers: the sequencer's admission check (under the view lock, before the
// append) and apply_op (again, before every change), so a replayed log is held
// to the same rules.
#pragma once

#include <set>
#include <string>

#include "common/result.h"
#include "view/materialized_view.h"
#include "view/view_error.h"
#include "view/view_op.h"

namespace orvel {

Status<ViewError> validate_op(const MaterializedView& view, const ViewOp& op);

// Records validate_op looked up on its way, for apply_op, so that an op that
// passes is not looked up again. Valid until the view next changes.
struct ValidatedRecords {
  const ReviewRecord* review = nullptr;  // the review the op names by `id`, when it exists
  // The head of the ref a SetRef names, when it exists; ref_looked_up says
  // whether the rules looked it up at all.
  const ContentHash* ref_head = nullptr;
  bool ref_looked_up = false;
};

// validate_op, noting in `found` the records it looked up.
Status<ViewError> validate_op(const MaterializedView& view, const ViewOp& op, ValidatedRecords& found);

// Review ids an op's sender may not see.
using ReviewIdSet = std::set<std::string, std::less<>>;

// validate_op as `unseen` (may be null) leaves the view for the op's sender:
// an op naming an existing review by `id` whose id `unseen` holds is refused
// as one naming no review, at the place that rule has among the kind's rules.
// A RequestReview's id is still checked against every review: ids are one
// namespace, and the op could not be applied otherwise.
Status<ViewError> validate_op(const MaterializedView& view, const ViewOp& op, const ReviewIdSet* unseen);

}  // namespace orvel
