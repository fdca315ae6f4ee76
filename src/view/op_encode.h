// The canonical bytes of an op: what the node signs for the ops it authors,
// what /api/prepare hands a browser to sign, and what a digest over an op is
// recomputed from. Byte-exact.
//
// One compact JSON object (no white space anywhere), members in declaration
// order:
//   format_version  always, decimal
//   kind            always: {"Name":{fields in declaration order}}
//   scope           only when present: {"node":<hash>} or {"node":<hash>,"head":<hash>}
//   provenance      only when present: "PushCertified" or "PushTransport"
//   depends         only when not empty: [<hash>,...]
// A hash is {"codec":30,"digest":[7,0,255]}; texts are JSON strings with the
// minimal escapes of json_writer.h; a Witness is its object form (op_entry.h);
// Verdict and CheckStatus values are their names as strings; a RefSnapshot or
// an Authorization is its canonical form (signed_payloads.h).
//
// Inside the kinds: an absent `prev` is written as null; an absent
// `target_ref`, `channel` or `owner_sig` is left out; an empty `cone` is left
// out while `reviewers` is always written; `lapsed` is written, as true, only
// when true; every text is written, also when empty.
//
// Examples (complete outputs):
//   {"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w1"}}}
//   {"format_version":1,"kind":{"DeleteRef":{"name":"r","prev":null}},"scope":{"node":{"codec":30,"digest":[1,2]}},
//    "provenance":"PushTransport","depends":[{"codec":30,"digest":[9]}]}     (one line)
//
// The node never re-encodes an op it received: a payload is stored and hashed
// exactly as signed. These bytes bind what the node produces, not what
// clients may submit (op_decode.h).
#pragma once

#include <string>

#include "view/view_op.h"

namespace orvel {

// Never fails; does not change the op.
std::string encode_view_op(const ViewOp& op);
// Appends the same bytes to `out`.
void encode_view_op_into(const ViewOp& op, std::string& out);

}  // namespace orvel
