// Who may replace a check record.
//
// The view keeps a check under its commit and its name alone (check_key), for
// the repository its `target_ref` names, or for the node when it names none
// (no `target_ref`, or one without a ':'). Recording a check asks write on
// the repository the op's own `target_ref` names, which says nothing about a
// record already kept under that key for another repository. So a
// RecordCheck that would replace a record is taken only from a submitter who
// holds the grant that record needed:
//
//   record kept for       replaced by a submitter holding
//   repository o/priv     write on o/priv, or write on @node
//   the node              write on @node
//
// A RecordCheck of a commit and name the view holds no record for, and any
// RecordCheck of a submitter no grant limits (a node without an ACL, the
// node's own ops such as the merge queue's "ci/queue" verdicts), passes. The
// rule is weighed in the admission check under "view lock", against the
// record the op would replace when it lands, so no two submissions pass it
// together on a record that changed between them.
//
// The refusal names the check as the submitter sent it and the grant that is
// missing (which names the record's repository); it names nothing else of the
// record: not its ref, status, evidence or reporter.
#pragma once

#include <optional>
#include <string>

#include "sequencer/sequencer_request.h"
#include "view/materialized_view.h"
#include "view/view_op.h"

namespace orvel {

// The compact JSON text of the refusal (channel_not_owned) of a RecordCheck
// that would replace a record `grants` may not replace, else nothing. A null
// `grants` limits nothing.
std::optional<std::string> check_replacement_refusal(const MaterializedView& view, const op::RecordCheck& check,
                                                     const SubmitterGrants* grants);

}  // namespace orvel
