// Decoding ops and the records inside them from JSON bytes.
//
// The decoders accept more than the canonical encoder writes (op_encode.h),
// because the op log keeps every payload exactly as it was signed and must
// decode it the same way on every replay:
//   - members in any order; members with other names are read (well-formed
//     JSON, any depth, not counted toward the nesting limit) and dropped;
//   - null for an optional member, and a missing optional member;
//   - every record also as an array of its fields in declaration order, where
//     only trailing places whose field has a default may be left off:
//       [1,{"DeleteWorkspace":["w1"]}]  ==  {"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w1"}}}
//   - a unit enumeration value as its name or as {"Name":null};
//   - JSON white space between any two tokens.
//
// Refusals are the texts clients read word for word, in the template
// "{} at line {} column {}". Examples:
//   ""                                      EOF while parsing a value at line 1 column 0
//   {"format_version":1}                    missing field `kind` at line 1 column 20
//   {"format_version":1,"kind":"SetRef"}    invalid type: unit variant, expected struct variant at line 1 column 36
//   {"format_version":70000}                invalid value: integer `70000`, expected u16 at line 1 column 23
// Positions: a fault in the next byte is placed just after that byte; a value
// of the wrong type or range, and an unknown variant name, just after the
// value; a missing or repeated field, a short array and a bare name of a
// variant with fields where the innermost enclosing record stands after
// trying to close (just after its closing brace or bracket when that follows).
//
// The 128th nested array or object (the op's own counting as the first) is
// refused with "recursion limit exceeded"; no accepted shape comes near that
// depth, since a field's value is refused by its type first.
//
// Every reader-level decoder takes the reader at a value and leaves it just
// after that value. Their errors may still lack a position (a record level
// refusal); the enclosing record decoder, or decode_view_op, gives it one.
// Nothing partly decoded is ever returned.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json_reader.h"
#include "common/result.h"
#include "view/signed_payloads.h"
#include "view/view_error.h"
#include "view/view_op.h"

namespace orvel {

// The whole input as one op; only white space may follow it. A refusal is
// ViewError::decode holding the positioned message.
Result<ViewOp, ViewError> decode_view_op(std::string_view bytes);

// A cheap test before a decode that only matters for one kind: false only
// when the payload cannot be an op of kind `name`. A payload without a
// backslash spells every name it holds literally, and a kind's name always
// stands between quotes; one with a backslash may spell it with escapes, so
// it may be anything.
bool payload_may_be_kind(std::string_view payload, std::string_view name);

// The value of an op's `kind` member: {"Name":{fields}} or {"Name":[fields]}.
Result<OpKind, json::Error> decode_op_kind(json::Reader& r);
// The kind's variant number (0-22, OpKind's index) for its exact name, else
// "unknown variant `{}`, expected one of `SetWorkspaceHead`, ..." (no position).
Result<size_t, json::Error> op_kind_from_name(std::string_view name);

// null is absent.
Result<std::optional<OpScope>, json::Error> decode_optional_op_scope(json::Reader& r);
Result<std::optional<OpProvenance>, json::Error> decode_optional_op_provenance(json::Reader& r);

Result<Verdict, json::Error> decode_verdict(json::Reader& r);
Result<CheckStatus, json::Error> decode_check_status(json::Reader& r);
// "Passed", "Failed", "Running", "Errored", else the unknown-variant error (no position).
Result<CheckStatus, json::Error> check_status_from_name(std::string_view name);

Result<RefSnapshot, json::Error> decode_ref_snapshot(json::Reader& r);
Result<Authorization, json::Error> decode_authorization(json::Reader& r);
Result<Basis, json::Error> decode_basis(json::Reader& r);

}  // namespace orvel
