/*
 * Holds the JSON decoders of view ops to exact behaviour, from two tables and a set of generated
 * inputs. Each row of the refusal table goes through one helper, which picks the decoder and
 * returns the refusal text with its line and column. Each row of the table of accepted forms is
 * decoded and encoded again, and must give the canonical bytes. The other tests walk the op kinds
 * by index, so the sample ops, the field counts and the list of kind names must share one order.
 * Inputs nested very deeply close the set.
 */
#include "view/op_decode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "view/op_encode.h"
#include "view/op_fixtures.h"

namespace orvel {
namespace {

// Which decoder a case runs. The reader-level decoders run on the whole input
// and must then find its end.
enum class Decoder { kOp, kScope, kProvenance, kVerdict, kCheckStatus, kRefSnapshot, kAuthorization, kBasis };

// The refusal text, or "decoded" when the input decodes.
std::string outcome(Decoder decoder, std::string_view input) {
  // Whole ops take their own path, because decode_view_op is given the complete text and returns a
  // message that already holds the position. The other decoders leave both the check for the end
  // and the position to this helper.
  if (decoder == Decoder::kOp) {
    Result<ViewOp, ViewError> op = decode_view_op(input);
    if (op) return "decoded";
    // This check does not stop the function, so a wrong error kind is reported and the text is
    // still returned for comparison.
    EXPECT_EQ(op.error().kind, ViewError::Kind::Decode);
    return op.error().message;
  }
  // One reader serves all the steps below: the decoder advances it, end() looks at what follows
  // the value, and render() uses it to place the error.
  json::Reader r(input);
  // The decoders return results of different types. This generic lambda drops the decoded value
  // and keeps the error, so that the cases of the switch share one return type.
  auto run = [&](auto decoded) -> json::Status {
    if (!decoded) return Err(std::move(decoded.error()));
    return Ok{};
  };
  // The lambda is called on the spot, so the status is set by exactly one case. It captures by
  // reference, because the decoder must advance the same reader that is asked for its end
  // afterwards.
  json::Status s = [&]() -> json::Status {
    switch (decoder) {
      case Decoder::kScope: return run(decode_optional_op_scope(r));
      case Decoder::kProvenance: return run(decode_optional_op_provenance(r));
      case Decoder::kVerdict: return run(decode_verdict(r));
      case Decoder::kCheckStatus: return run(decode_check_status(r));
      case Decoder::kRefSnapshot: return run(decode_ref_snapshot(r));
      case Decoder::kAuthorization: return run(decode_authorization(r));
      // This branch serves kBasis, as kOp has already returned above. A decoder added to the
      // enumeration without a case of its own would also land here and run as a basis.
      default: return run(decode_basis(r));
    }
  }();
  // The end is looked for after a success alone. Doing it after a failure would replace the
  // decoder's error with one about the rest of the input.
  if (s) s = r.end();
  if (s) return "decoded";
  return r.render(s.error());
}

// Spells out the 23 kind names in the order of kOpKindNames, so renaming or moving a kind there
// makes the comparisons fail until this text is changed too. It has to stay above the refusal
// table, whose rows copy it while they are being initialized.
const std::string kAllKinds =
    "one of `SetWorkspaceHead`, `SetRef`, `DeleteWorkspace`, `RequestReview`, `AssignReviewers`, "
    "`ArchiveReview`, `SlashApproval`, `PostVerdict`, `PostComment`, `DeleteRef`, `RecordProvenance`, "
    "`CreateChange`, `CheckpointChange`, `ArchiveChange`, `BindKey`, `RevokeKey`, `Vouch`, `WithdrawVouch`, "
    "`CountersignSnapshot`, `RecordRefSnapshot`, `ViewedReview`, `RecordCheck`, `Submit`";

// One row of the refusal table: the decoder to run, what it is given and the full text it must
// answer with.
struct Refusal {
  Decoder decoder;
  // Most rows use raw literals. The ones with line breaks, a control character or an invalid byte
  // use ordinary literals, since escapes are not processed in raw ones. A row made from a literal
  // ends at its first zero byte.
  std::string input;
  std::string message;
};

// Columns: a fault in the next byte is placed after that byte (its 1-based
// column); a wrong value after the value; a missing or repeated field, a short
// array and a bare kind name where the innermost record stands after trying
// to close. Ops are written against the 27-byte prefix {"format_version":1,"kind":
// so that the kind object opens at offset 27.
const Refusal kRefusals[] = {
    // The op as a whole.
    {Decoder::kOp, "", "EOF while parsing a value at line 1 column 0"},
    {Decoder::kOp, "   ", "EOF while parsing a value at line 1 column 3"},
    {Decoder::kOp, "{\n", "EOF while parsing an object at line 2 column 0"},
    {Decoder::kOp, R"({"format_version":1})", "missing field `kind` at line 1 column 20"},
    {Decoder::kOp, R"({})", "missing field `format_version` at line 1 column 2"},
    {Decoder::kOp, R"({"format_version":1,"kind":"SetRef"})",
     "invalid type: unit variant, expected struct variant at line 1 column 36"},
    // A bare kind name is placed where the op's record stops: after its
    // closing brace or bracket, or before the member or place that follows.
    {Decoder::kOp, R"({"format_version":1,"kind":"SetRef" })",
     "invalid type: unit variant, expected struct variant at line 1 column 37"},
    {Decoder::kOp, R"({"format_version":1,"kind":"SetRef","scope":null})",
     "invalid type: unit variant, expected struct variant at line 1 column 35"},
    {Decoder::kOp, R"([1,"SetRef"])", "invalid type: unit variant, expected struct variant at line 1 column 12"},
    {Decoder::kOp, R"([1,"SetRef", null])", "invalid type: unit variant, expected struct variant at line 1 column 13"},
    {Decoder::kOp, R"({"format_version":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 23"},
    {Decoder::kOp, R"({"format_version":1.0})",
     "invalid type: floating point `1.0`, expected u16 at line 1 column 21"},
    {Decoder::kOp, R"({"format_version":1,"format_version":2})",
     "duplicate field `format_version` at line 1 column 36"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w"}}} x)",
     "trailing characters at line 1 column 67"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w"}},"depends":null})",
     "invalid type: null, expected a sequence at line 1 column 79"},
    {Decoder::kOp, R"({"format_version":1,"scope":null,"scope":null})", "duplicate field `scope` at line 1 column 40"},
    {Decoder::kOp, R"({"format_version":1,"provenance":null,"provenance":"PushCertified"})",
     "duplicate field `provenance` at line 1 column 50"},
    {Decoder::kOp, R"([1])", "invalid length 1, expected struct ViewOp with 5 elements at line 1 column 3"},
    {Decoder::kOp, R"([1,{"DeleteWorkspace":{"workspace":"w"}},null,null,[],5])",
     "trailing characters at line 1 column 55"},
    {Decoder::kOp, R"("x")", R"(invalid type: string "x", expected struct ViewOp at line 1 column 3)"},
    {Decoder::kOp, R"(5)", "invalid type: integer `5`, expected struct ViewOp at line 1 column 1"},
    {Decoder::kOp, "{\n \"format_version\": 1,\n \"kind\": \"SetRef\"\n}",
     "invalid type: unit variant, expected struct variant at line 4 column 1"},
    {Decoder::kOp, "{\n \"format_version\": 1,\n \"kind\": \"Nope\"\n}",
     "unknown variant `Nope`, expected " + kAllKinds + " at line 3 column 15"},
    {Decoder::kOp, "{\"format_version\":1,\r\n\"kind\":5}", "expected value at line 2 column 8"},

    // Provenance, inside an op.
    {Decoder::kOp, R"({"format_version":1,"provenance":"pushtransport"})",
     "unknown variant `pushtransport`, expected `PushCertified` or `PushTransport` at line 1 column 48"},
    {Decoder::kOp, R"({"format_version":1,"provenance":1})", "expected value at line 1 column 34"},
    {Decoder::kOp, R"({"format_version":1,"provenance":{"PushCertified":{}}})",
     "invalid type: map, expected unit at line 1 column 50"},
    {Decoder::kOp, R"({"format_version":1,"provenance":{"PushCertified":null,"x":1}})",
     "expected value at line 1 column 54"},
    {Decoder::kOp, R"({"format_version":1,"provenance":{}})", "expected value at line 1 column 35"},
    {Decoder::kOp, R"({"format_version":1,"provenance":{1:null}})", "key must be a string at line 1 column 35"},
    {Decoder::kOp, R"({"format_version":1,"provenance":{"PushCertified"null}})", "expected `:` at line 1 column 50"},
    {Decoder::kOp, R"({"format_version":1,"provenance":{"PushCertified":nul}})", "expected ident at line 1 column 54"},
    {Decoder::kOp, R"({"format_version":1,"provenance":{"PushCertified":null)",
     "EOF while parsing an object at line 1 column 54"},
    {Decoder::kOp, R"({"format_version":1,"provenance":{"PushCertified":null})",
     "EOF while parsing an object at line 1 column 55"},

    // The kind value.
    {Decoder::kOp, R"({"format_version":1,"kind":{}})", "expected value at line 1 column 29"},
    {Decoder::kOp, R"({"format_version":1,"kind":null})", "expected value at line 1 column 28"},
    {Decoder::kOp, R"({"format_version":1,"kind":7})", "expected value at line 1 column 28"},
    {Decoder::kOp, R"({"format_version":1,"kind":[]})", "expected value at line 1 column 28"},
    {Decoder::kOp, R"({"format_version":1,"kind":{5:1}})", "key must be a string at line 1 column 29"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"setref":{}}})",
     "unknown variant `setref`, expected " + kAllKinds + " at line 1 column 36"},
    {Decoder::kOp, R"({"format_version":1,"kind":{" SetRef":{}}})",
     "unknown variant ` SetRef`, expected " + kAllKinds + " at line 1 column 37"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"":{}}})",
     "unknown variant ``, expected " + kAllKinds + " at line 1 column 30"},
    {Decoder::kOp, R"({"format_version":1,"kind":"Nope"})",
     "unknown variant `Nope`, expected " + kAllKinds + " at line 1 column 33"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef"}})", "expected `:` at line 1 column 37"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":null}})",
     "invalid type: null, expected struct variant OpKind::SetRef at line 1 column 41"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":"x"}})",
     R"(invalid type: string "x", expected struct variant OpKind::SetRef at line 1 column 40)"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":}})", "expected value at line 1 column 38"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w"},"x":1}})",
     "expected value at line 1 column 63"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w"} ]})",
     "expected value at line 1 column 64"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w"})",
     "EOF while parsing an object at line 1 column 63"},
    {Decoder::kOp, R"({"format_version":1,"kind":{)", "EOF while parsing an object at line 1 column 28"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef)", "EOF while parsing a string at line 1 column 35"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef")", "EOF while parsing an object at line 1 column 36"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":)", "EOF while parsing a value at line 1 column 37"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"Set\u0052ef":{}}})", "missing field `name` at line 1 column 44"},

    // Kind bodies: missing, repeated and mistyped fields.
    {Decoder::kOp, R"({"format_version":1,"kind":{"PostComment":{}}})", "missing field `id` at line 1 column 44"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"PostComment":{"id":"r","body":"b"}}})",
     "missing field `comment` at line 1 column 63"},
    {Decoder::kOp,
     R"({"format_version":1,"kind":{"PostComment":{"id":"r","comment":"c","author":"a","body":"b","id":"s"}}})",
     "duplicate field `id` at line 1 column 94"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":{"prev":null,"prev":null}}})",
     "duplicate field `prev` at line 1 column 56"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"RequestReview":{"id":"r","target":{"codec":17,"digest":[1]}}}})",
     "missing field `reviewers` at line 1 column 89"},
    {Decoder::kOp,
     R"({"format_version":1,"kind":{"ArchiveChange":{"id":"c","workspace":"w","prev_revision":{"codec":17,"digest":[1]},"owner":"o"}}})",
     "missing field `owner_sig` at line 1 column 124"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"ArchiveReview":{"id":"r","lapsed":null}}})",
     "invalid type: null, expected a boolean at line 1 column 67"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":{"name":5}}})",
     "invalid type: integer `5`, expected a string at line 1 column 46"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"AssignReviewers":{"id":"r","reviewers":null}}})",
     "invalid type: null, expected a sequence at line 1 column 72"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"AssignReviewers":{"id":"r","reviewers":["a",7]}}})",
     "invalid type: integer `7`, expected a string at line 1 column 74"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"PostVerdict":{"verdict":"approve"}}})",
     "unknown variant `approve`, expected `Approve` or `RequestChanges` at line 1 column 62"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"PostVerdict":{"verdict":null}}})", "expected value at line 1 column 54"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"RecordCheck":{"status":"Done"}}})",
     "unknown variant `Done`, expected one of `Passed`, `Failed`, `Running`, `Errored` at line 1 column 58"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":[[[[]]]]}}})",
     "invalid type: sequence, expected a string at line 1 column 59"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w",}}})",
     "trailing comma at line 1 column 64"},

    // Kind bodies in the array form.
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":["r",{"codec":17,"digest":[1]}]}})",
     "invalid length 2, expected struct variant OpKind::SetRef with 3 elements at line 1 column 68"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":["r",{"codec":17,"digest":[1]},null,1]}})",
     "trailing characters at line 1 column 74"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"RecordCheck":[{"codec":17,"digest":[1]},"n","Passed","e"]}})",
     "invalid length 4, expected struct variant OpKind::RecordCheck with 6 elements at line 1 column 86"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"DeleteWorkspace":[null]}})",
     "invalid type: null, expected a string at line 1 column 51"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":["r",]}})", "trailing comma at line 1 column 43"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":["r" "s"]}})", "expected `,` or `]` at line 1 column 43"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":["r")", "EOF while parsing a list at line 1 column 41"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"SetRef":["r",)", "EOF while parsing a value at line 1 column 42"},

    // JSON syntax and number rules.
    {Decoder::kOp, R"({"format_version":1,})", "trailing comma at line 1 column 21"},
    {Decoder::kOp, R"({"format_version":1 "kind":1})", "expected `,` or `}` at line 1 column 21"},
    {Decoder::kOp, R"({"format_version" 1})", "expected `:` at line 1 column 19"},
    {Decoder::kOp, R"({1:1})", "key must be a string at line 1 column 2"},
    {Decoder::kOp, R"({"format_version":01})", "invalid number at line 1 column 20"},
    {Decoder::kOp, R"({"format_version":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 20"},
    {Decoder::kOp, R"({"format_version":-0})",
     "invalid type: floating point `-0.0`, expected u16 at line 1 column 20"},
    {Decoder::kOp, R"({"format_version":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 column 38"},
    {Decoder::kOp, R"({"format_version":1e400})", "number out of range at line 1 column 23"},
    {Decoder::kOp, R"({"format_version":true})", "invalid type: boolean `true`, expected u16 at line 1 column 22"},
    {Decoder::kOp, R"({"format_version":"1"})", R"(invalid type: string "1", expected u16 at line 1 column 21)"},
    {Decoder::kOp, R"({"note":[1,}})", "expected value at line 1 column 12"},
    {Decoder::kOp, R"({"note":tru})", "expected ident at line 1 column 12"},
    {Decoder::kOp, R"({"format_version":1,"depends":[)", "EOF while parsing a list at line 1 column 31"},
    {Decoder::kOp, R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"a\x"}}})",
     "invalid escape at line 1 column 63"},
    {Decoder::kOp, "{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":\"a\x01\"}}}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 62"},
    {Decoder::kOp, "{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":\"\xff\"}}}",
     "invalid unicode code point at line 1 column 62"},

    // OpScope.
    {Decoder::kScope, R"({})", "missing field `node` at line 1 column 2"},
    {Decoder::kScope, R"(nulx)", "expected ident at line 1 column 4"},
    {Decoder::kScope, R"(5)", "invalid type: integer `5`, expected struct OpScope at line 1 column 1"},
    {Decoder::kScope, R"([])", "invalid length 0, expected struct OpScope with 2 elements at line 1 column 2"},
    {Decoder::kScope, R"([{"codec":1,"digest":[]},null,5])", "trailing characters at line 1 column 31"},
    {Decoder::kScope, R"({"node":{"codec":1},"head":null})", "missing field `digest` at line 1 column 19"},

    // Unit enumerations.
    {Decoder::kVerdict, R"("approve")",
     "unknown variant `approve`, expected `Approve` or `RequestChanges` at line 1 column 9"},
    {Decoder::kVerdict, R"(null)", "expected value at line 1 column 1"},
    {Decoder::kVerdict, R"(true)", "expected value at line 1 column 1"},
    {Decoder::kVerdict, R"(["Approve"])", "expected value at line 1 column 1"},
    {Decoder::kVerdict, R"({"Approve":null,})", "expected value at line 1 column 15"},
    {Decoder::kVerdict, R"({"Approve":null)", "EOF while parsing an object at line 1 column 15"},
    {Decoder::kVerdict, R"({"Approve":)", "EOF while parsing a value at line 1 column 11"},
    {Decoder::kVerdict, R"({)", "EOF while parsing an object at line 1 column 1"},
    {Decoder::kCheckStatus, R"("Done")",
     "unknown variant `Done`, expected one of `Passed`, `Failed`, `Running`, `Errored` at line 1 column 6"},
    {Decoder::kCheckStatus, R"({"Passed":5})", "invalid type: integer `5`, expected unit at line 1 column 11"},
    {Decoder::kProvenance, R"("")",
     "unknown variant ``, expected `PushCertified` or `PushTransport` at line 1 column 2"},

    // Basis and Authorization.
    {Decoder::kBasis, R"({"ApprovalWeight":[2]})",
     "invalid length 1, expected struct variant Basis::ApprovalWeight with 2 elements at line 1 column 21"},
    {Decoder::kBasis, R"({"ApprovalWeight":{"met":3}})", "missing field `required` at line 1 column 27"},
    {Decoder::kBasis, R"({"ApprovalWeight":{"required":4294967296,"met":1}})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
    {Decoder::kBasis, R"("Owner")",
     "unknown variant `Owner`, expected one of `OwnerLanded`, `OwnerApproved`, `ApprovalWeight` at line 1 column 7"},
    {Decoder::kBasis, R"(5)", "expected value at line 1 column 1"},
    {Decoder::kBasis, R"({"OwnerLanded":null})",
     "invalid type: null, expected struct variant Basis::OwnerLanded at line 1 column 19"},
    {Decoder::kBasis, R"({"OwnerLanded":[]})",
     "invalid length 0, expected struct variant Basis::OwnerLanded with 1 element at line 1 column 17"},
    {Decoder::kAuthorization, R"({"format_version":1,"basis":"OwnerLanded","approvers":[]})",
     "invalid type: unit variant, expected struct variant at line 1 column 41"},
    {Decoder::kAuthorization, R"({"format_version":1,"basis":{"OwnerLanded":{"owner":"o"}}})",
     "missing field `approvers` at line 1 column 58"},
    {Decoder::kAuthorization, R"({"format_version":1,"basis":{"OwnerLanded":{"owner":"o"}},"approvers":null})",
     "invalid type: null, expected a sequence at line 1 column 74"},
    {Decoder::kAuthorization, R"({"format_version":1,"basis":{"OwnerLanded":{"owner":"o"},"x":1},"approvers":[]})",
     "expected value at line 1 column 56"},
    {Decoder::kAuthorization, R"([1])",
     "invalid length 1, expected struct Authorization with 3 elements at line 1 column 3"},
    {Decoder::kAuthorization, R"(null)", "invalid type: null, expected struct Authorization at line 1 column 4"},

    // RefSnapshot.
    {Decoder::kRefSnapshot, R"({"format_version":1,"refs":{},"at_seq":-1})",
     "invalid value: integer `-1`, expected u64 at line 1 column 41"},
    {Decoder::kRefSnapshot, R"({"format_version":1,"at_seq":0})", "missing field `refs` at line 1 column 31"},
    {Decoder::kRefSnapshot, R"({"format_version":1,"refs":[],"at_seq":0})",
     "invalid type: sequence, expected a map at line 1 column 27"},
    {Decoder::kRefSnapshot, R"({"format_version":1,"refs":{"a":5},"at_seq":0})",
     "invalid type: integer `5`, expected struct ContentHash at line 1 column 33"},
    {Decoder::kRefSnapshot, R"({"format_version":1,"refs":{1:{}},"at_seq":0})",
     "key must be a string at line 1 column 29"},
    {Decoder::kRefSnapshot, R"([1,{}])", "invalid length 2, expected struct RefSnapshot with 4 elements at line 1 column 6"},
    {Decoder::kRefSnapshot, R"(null)", "invalid type: null, expected struct RefSnapshot at line 1 column 4"},
};

// Compares the whole text, so wording and position are both held. For {"format_version":70000} the
// value begins after 18 bytes and has five digits, which gives column 23. For {"format_version":1}
// the closing brace is byte 20, and the missing kind is reported there.
TEST(OpDecode, RefusalsAreExactTextsWithPositions) {
  // A row that fails does not stop the loop, so one run shows all the rows that differ, each with
  // its input.
  for (const Refusal& c : kRefusals) EXPECT_EQ(outcome(c.decoder, c.input), c.message) << "input: " << c.input;
}

// The forms the decoders accept beyond the canonical one, each with the
// canonical bytes of what it decodes to.
struct Accepted {
  // An op in some permitted spelling. The rows cover whole ops, and reach hashes, scopes,
  // authorizations and snapshots through the fields that hold them.
  std::string input;
  // The exact bytes encode_view_op writes for the decoded op. Members come in a fixed order
  // without white space, and the optional ones that are empty are mostly left out, such as scope,
  // depends and a lapsed flag that is false.
  std::string canonical;
};

// A minimal op, with a version and a kind of one field. The last rows of the table cut off its
// closing brace and append scope, provenance and depends, so it must end with that brace and be
// defined above the table.
const std::string kW = R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w"}}})";
// Here the absent optional field is written out: prev appears as null in the canonical form,
// whether the input had null or left the member out.
const std::string kSetRef =
    R"({"format_version":1,"kind":{"SetRef":{"name":"r","commit":{"codec":17,"digest":[1]},"prev":null}}})";

const Accepted kAccepted[] = {
    // Array forms of the op, with places left off or null.
    {R"([1,{"DeleteWorkspace":{"workspace":"w"}}])", kW},
    {R"([1,{"DeleteWorkspace":["w"]},null,null,[]])", kW},
    {R"([1,{"DeleteWorkspace":["w"]},null])", kW},
    // Members in any order, optional ones as null, white space anywhere.
    {R"({"kind":{"DeleteWorkspace":{"workspace":"w"}},"format_version":1,"scope":null,"provenance":null})", kW},
    {" \t\r\n{ \"format_version\" : 1 ,\n \"kind\" : { \"DeleteWorkspace\" : [ \"w\" ] } } \n", kW},
    // Unknown members, repeated ones and fields of other kinds are dropped.
    {R"({"format_version":1,"note":{"a":[1,-2.5e3,true,false,null,"x\"y",{}]},"kind":{"DeleteWorkspace":{"name":"other","workspace":"w","note":[[[]]]}}})",
     kW},
    {R"({"format_version":1,"note":1,"note":2,"kind":{"DeleteWorkspace":{"workspace":"w","x":1,"x":2}}})", kW},
    // Keys and texts with escapes.
    {R"({"format\u005fversion":1,"kind":{"DeleteWorkspace":{"work\u0073pace":"\u0077"}}})", kW},
    {R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"\u00e9\/\ud83d\ude00\t"}}})",
     "{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":\"\xc3\xa9/\xf0\x9f\x98\x80\\t\"}}}"},
    {R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":""}}})",
     R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":""}}})"},
    // Format versions at both ends of the range; any codec and digest length.
    {R"({"format_version":0,"kind":{"DeleteWorkspace":["w"]}})",
     R"({"format_version":0,"kind":{"DeleteWorkspace":{"workspace":"w"}}})"},
    {R"({"format_version":65535,"kind":{"DeleteWorkspace":["w"]}})",
     R"({"format_version":65535,"kind":{"DeleteWorkspace":{"workspace":"w"}}})"},
    {R"({"format_version":1,"kind":{"RevokeKey":[{"codec":255,"digest":[]},""]}})",
     R"({"format_version":1,"kind":{"RevokeKey":{"key":{"codec":255,"digest":[]},"reason":""}}})"},
    // `prev` missing, null, or null in the array form; hashes in their array form.
    {R"({"format_version":1,"kind":{"SetRef":{"commit":{"digest":[1],"codec":17,"x":[]},"name":"r"}}})", kSetRef},
    {R"({"format_version":1,"kind":{"SetRef":{"name":"r","commit":[17,[1]],"prev":null}}})", kSetRef},
    {R"({"format_version":1,"kind":{"SetRef":["r",[17,[1]],null]}})", kSetRef},
    // Defaults of the fields that may be missing or left off.
    {R"({"format_version":1,"kind":{"ArchiveReview":{"id":"r"}}})",
     R"({"format_version":1,"kind":{"ArchiveReview":{"id":"r"}}})"},
    {R"({"format_version":1,"kind":{"ArchiveReview":["r"]}})",
     R"({"format_version":1,"kind":{"ArchiveReview":{"id":"r"}}})"},
    {R"({"format_version":1,"kind":{"ArchiveReview":["r",true]}})",
     R"({"format_version":1,"kind":{"ArchiveReview":{"id":"r","lapsed":true}}})"},
    {R"({"format_version":1,"kind":{"ArchiveReview":{"lapsed":false,"id":"r"}}})",
     R"({"format_version":1,"kind":{"ArchiveReview":{"id":"r"}}})"},
    {R"({"format_version":1,"kind":{"RequestReview":{"id":"r","target":[17,[1]],"reviewers":[],"target_ref":null}}})",
     R"({"format_version":1,"kind":{"RequestReview":{"id":"r","target":{"codec":17,"digest":[1]},"reviewers":[]}}})"},
    {R"({"format_version":1,"kind":{"CreateChange":["c","o","w",[17,[1]],"k"]}})",
     R"({"format_version":1,"kind":{"CreateChange":{"id":"c","owner":"o","workspace":"w","base_revision":{"codec":17,"digest":[1]},"idempotency_key":"k"}}})"},
    {R"({"format_version":1,"kind":{"CreateChange":{"id":"c","owner":"o","workspace":"w","base_revision":[17,[1]],"idempotency_key":"k","owner_sig":null,"cone":[]}}})",
     R"({"format_version":1,"kind":{"CreateChange":{"id":"c","owner":"o","workspace":"w","base_revision":{"codec":17,"digest":[1]},"idempotency_key":"k"}}})"},
    {R"({"format_version":1,"kind":{"BindKey":["ops",[30,[1]]]}})",
     R"({"format_version":1,"kind":{"BindKey":{"operator":"ops","key":{"codec":30,"digest":[1]}}}})"},
    {R"({"format_version":1,"kind":{"RecordCheck":[[17,[1]],"n","Passed","e","rep"]}})",
     R"({"format_version":1,"kind":{"RecordCheck":{"subject":{"codec":17,"digest":[1]},"name":"n","status":"Passed","evidence":"e","reporter":"rep"}}})"},
    // Records nested in fields, in their other forms.
    {R"({"format_version":1,"kind":{"ArchiveChange":["c","w",[17,[1]],"o",["k",[1,2],null,null]]}})",
     R"({"format_version":1,"kind":{"ArchiveChange":{"id":"c","workspace":"w","prev_revision":{"codec":17,"digest":[1]},"owner":"o","owner_sig":{"key_id":"k","signature":[1,2]}}}})"},
    {R"({"format_version":1,"kind":{"PostVerdict":["r","ops",{"RequestChanges":null},"n"]}})",
     R"({"format_version":1,"kind":{"PostVerdict":{"id":"r","reviewer":"ops","verdict":"RequestChanges","note":"n"}}})"},
    {R"({"format_version":1,"kind":{"RecordCheck":[[17,[1]],"n",{ "Errored" : null },"e","rep",null]}})",
     R"({"format_version":1,"kind":{"RecordCheck":{"subject":{"codec":17,"digest":[1]},"name":"n","status":"Errored","evidence":"e","reporter":"rep"}}})"},
    {R"({"format_version":1,"kind":{"Submit":["r","n",[17,[1]],null,[1,{"ApprovalWeight":[2,3]},[]]]}})",
     R"({"format_version":1,"kind":{"Submit":{"review":"r","name":"n","commit":{"codec":17,"digest":[1]},"prev":null,"authorization":{"format_version":1,"basis":{"ApprovalWeight":{"required":2,"met":3}},"approvers":[]}}}})"},
    {R"({"format_version":1,"kind":{"Submit":{"review":"r","name":"n","commit":[17,[1]],"authorization":{"approvers":[[30,[1]]],"basis":{"OwnerApproved":["o"]},"format_version":2}}}})",
     R"({"format_version":1,"kind":{"Submit":{"review":"r","name":"n","commit":{"codec":17,"digest":[1]},"prev":null,"authorization":{"format_version":2,"basis":{"OwnerApproved":{"owner":"o"}},"approvers":[{"codec":30,"digest":[1]}]}}}})"},
    // A ref named twice keeps its later commit.
    {R"({"format_version":1,"kind":{"RecordRefSnapshot":[{"format_version":1,"refs":{"a":[17,[1]],"b":[17,[3]],"a":[17,[2]]},"at_seq":0}]}})",
     R"({"format_version":1,"kind":{"RecordRefSnapshot":{"snapshot":{"format_version":1,"refs":{"a":{"codec":17,"digest":[2]},"b":{"codec":17,"digest":[3]}},"at_seq":0}}}})"},
    {R"({"format_version":1,"kind":{"RecordRefSnapshot":{"snapshot":[3,{},18446744073709551615,null]}}})",
     R"({"format_version":1,"kind":{"RecordRefSnapshot":{"snapshot":{"format_version":3,"refs":{},"at_seq":18446744073709551615}}}})"},
    // Scope, provenance and depends in their other forms.
    {R"({"format_version":1,"kind":{"DeleteWorkspace":["w"]},"scope":[[30,[1]]],"provenance":"PushTransport"})",
     kW.substr(0, kW.size() - 1) + R"(,"scope":{"node":{"codec":30,"digest":[1]}},"provenance":"PushTransport"})"},
    {R"({"format_version":1,"kind":{"DeleteWorkspace":["w"]},"scope":{"head":null,"node":[30,[1]]},"provenance":{"PushTransport":null}})",
     kW.substr(0, kW.size() - 1) + R"(,"scope":{"node":{"codec":30,"digest":[1]}},"provenance":"PushTransport"})"},
    {R"([1,{"DeleteWorkspace":["w"]},{"node":[30,[1]],"head":[30,[2]]},{"PushCertified":null},[[30,[3]],[30,[3]]]])",
     kW.substr(0, kW.size() - 1) +
         R"(,"scope":{"node":{"codec":30,"digest":[1]},"head":{"codec":30,"digest":[2]}},"provenance":"PushCertified","depends":[{"codec":30,"digest":[3]},{"codec":30,"digest":[3]}]})"},
};

// Goes from text to op and back to text. Because the comparison is made on the encoded bytes, it
// depends on the encoder as well, and a fault in either direction shows up here.
TEST(OpDecode, AcceptedFormsDecodeToTheirCanonicalOp) {
  for (const Accepted& c : kAccepted) {
    Result<ViewOp, ViewError> op = decode_view_op(c.input);
    // The op is dereferenced next, so a refused row has to end the test here. The message shows
    // the input and the decoder's reason.
    ASSERT_TRUE(op) << "input: " << c.input << "\n" << op.error().debug();
    EXPECT_EQ(encode_view_op(*op), c.canonical) << "input: " << c.input;
  }
}

TEST(OpDecode, NullOptionalMembersEqualMissingOnes) {
  // This input gives each optional member as null, and prev as a null place in the array form. The
  // input after it leaves all of them out and uses the object form.
  Result<ViewOp, ViewError> with_nulls =
      decode_view_op(R"({"format_version":1,"kind":{"SetRef":["r",[17,[1]],null]},"scope":null,"provenance":null})");
  Result<ViewOp, ViewError> without = decode_view_op(R"({"format_version":1,"kind":{"SetRef":{"name":"r","commit":[17,[1]]}}})");
  ASSERT_TRUE(with_nulls);
  ASSERT_TRUE(without);
  EXPECT_EQ(*with_nulls, *without);
  // Equality alone would also hold if both inputs were given the same wrong default, so the
  // members are checked to be empty one by one.
  EXPECT_FALSE(with_nulls->scope);
  EXPECT_FALSE(with_nulls->provenance);
  EXPECT_TRUE(with_nulls->depends.empty());
  // std::get throws when the variant holds another kind, which would fail the test as well.
  EXPECT_FALSE(std::get<op::SetRef>(with_nulls->kind).prev);
}

// Each kind in the array form, built from its canonical object by keeping the
// values in member order, decodes to the same kind: the array places follow
// the declaration order of the fields.
TEST(OpDecode, EveryKindDecodesFromItsArrayForm) {
  // The index links each sample to its name, so sample_kinds must list the kinds in the order of
  // kOpKindNames. With a mismatch, the lookup of the body below would find no such member and add
  // a null one.
  std::vector<OpKind> kinds = test::sample_kinds(test::Fill::kFull);
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kOpKindNames[i]);
    ViewOp op = test::op_of(kinds[i]);
    // The ordered variant keeps members as the encoder wrote them. The plain json type sorts its
    // keys, and SetRef would then give commit, name, prev instead of name, commit, prev.
    nlohmann::ordered_json canonical = nlohmann::ordered_json::parse(encode_view_op(op));
    // A reference, so that assigning the array further down rewrites the body inside the document.
    nlohmann::ordered_json& body = canonical["kind"][std::string(kOpKindNames[i])];
    nlohmann::ordered_json places = nlohmann::ordered_json::array();
    // Keeps the values and drops the names. A member the encoder left out would get no place here,
    // and the values after it would move up into the wrong one, so the samples need their optional
    // fields filled. Nested records stay objects, as only the body of the kind is turned into an
    // array.
    for (auto& [name, value] : body.items()) places.push_back(value);
    body = places;
    Result<ViewOp, ViewError> decoded = decode_view_op(canonical.dump());
    ASSERT_TRUE(decoded) << decoded.error().debug();
    // Compares with the op the text was made from, so two fields of the same type that swapped
    // places are noticed when their values differ.
    EXPECT_EQ(*decoded, op);
  }
}

// The prefilter of a decode that matters for one kind: every op is "maybe"
// for its own kind, and a payload without a backslash that never spells a
// kind's name is not; one that spells the name with escapes still decodes
// as that kind, so it must stay "maybe".
TEST(OpDecode, APayloadMayBeAKindUnlessItCannotSpellItsName) {
  // The filter may err in one direction only. A false "maybe" costs a full decode, while a false
  // "no" would lose an op that does decode as the kind in question.
  std::vector<OpKind> kinds = test::sample_kinds(test::Fill::kFull);
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kOpKindNames[i]);
    const std::string payload = encode_view_op(test::op_of(kinds[i]));
    EXPECT_TRUE(payload_may_be_kind(payload, kOpKindNames[i]));
  }
  // This payload contains no backslash, so the answers below rest on whether the quoted name
  // occurs in it.
  const std::string set_ref = encode_view_op(test::op_of(op::SetRef{std::string(test::kMainRef), test::commit_a(), std::nullopt}));
  // The names include a part of SetRef and an extension of it. Both are turned down, so the match
  // is on the whole name and not on a shared piece of text.
  for (std::string_view other : {"DeleteRef", "Submit", "RequestReview", "Ref", "SetRefX"})
    EXPECT_FALSE(payload_may_be_kind(set_ref, other)) << other;

  std::string escaped = set_ref;
  escaped.replace(escaped.find("\"SetRef\""), 8, "\"Set\\u0052ef\"");
  Result<ViewOp, ViewError> decoded = decode_view_op(escaped);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  // Shows that the escaped payload really is a SetRef, which is what makes a "no" from the filter
  // wrong here.
  ASSERT_TRUE(std::holds_alternative<op::SetRef>(decoded->kind));
  EXPECT_TRUE(payload_may_be_kind(escaped, "SetRef"));
  // With a backslash present the filter cannot exclude another kind by searching the text, so even
  // DeleteRef gets a "maybe" for this op.
  EXPECT_TRUE(payload_may_be_kind(escaped, "DeleteRef"));
}

// The two expectation texts of every kind: a body of the wrong type, and an
// array body that ends before its first (always required) place.
TEST(OpDecode, EveryKindNamesItselfInItsTypeRefusals) {
  // The number of array places of each kind, in the order of kOpKindNames. Optional fields are
  // counted: SetRef has 3 with prev, and CreateChange has 7 although five places are enough to
  // decode it. A field added to a kind needs its number raised here.
  const size_t kFieldCounts[] = {3, 3, 1, 4, 2, 2, 3, 4, 4, 2, 3, 7, 4, 5, 3, 2, 3, 3, 2, 1, 2, 6, 5};
  // The array is indexed by kind below, so a kind added without a count has to stop the test
  // before the loop reads past the end.
  ASSERT_EQ(std::size(kFieldCounts), kOpKindCount);
  for (size_t i = 0; i < kOpKindCount; ++i) {
    const std::string name(kOpKindNames[i]);
    // {"format_version":1,"kind":{ is 28 bytes, then "Name": is the name and 3.
    const size_t after_colon = 28 + name.size() + 3;
    // For SetRef the value begins after 28 + 6 + 3 = 37 bytes. The four bytes of null are read
    // before the type is refused, which gives column 41, the same as in the row for SetRef in the
    // refusal table.
    std::string wrong_type = R"({"format_version":1,"kind":{")" + name + R"(":null}})";
    EXPECT_EQ(outcome(Decoder::kOp, wrong_type), "invalid type: null, expected struct variant OpKind::" + name +
                                                     " at line 1 column " + std::to_string(after_colon + 4));
    // Here both brackets are read before the length is judged, so the column is two past the
    // colon: 39 for SetRef.
    std::string empty_array = R"({"format_version":1,"kind":{")" + name + R"(":[]}})";
    const size_t n = kFieldCounts[i];
    // The text uses the singular for a count of one, which applies to DeleteWorkspace and
    // RecordRefSnapshot.
    EXPECT_EQ(outcome(Decoder::kOp, empty_array),
              "invalid length 0, expected struct variant OpKind::" + name + " with " + std::to_string(n) +
                  (n == 1 ? " element" : " elements") + " at line 1 column " + std::to_string(after_colon + 2));
  }
}

// The lookup returns the place of a name in kOpKindNames. The loop runs over all kinds, so two
// names that led to the same index would be caught.
TEST(OpKindFromName, MatchesWholeNamesWithCaseCounting) {
  for (size_t i = 0; i < kOpKindCount; ++i) {
    Result<size_t, json::Error> index = op_kind_from_name(kOpKindNames[i]);
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, i);
  }
  // Near misses of SetRef: wrong case, a space on either side, nothing at all, one letter too many
  // and a name cut short.
  for (std::string_view bad : {"setref", "SetRef ", " SetRef", "", "SetRefs", "Set"}) {
    Result<size_t, json::Error> index = op_kind_from_name(bad);
    ASSERT_FALSE(index) << bad;
    EXPECT_EQ(index.error().message, "unknown variant `" + std::string(bad) + "`, expected " + kAllKinds);
    // The function is given a name and not the input around it, so its error has no position. The
    // same refusal appears in the table with a line and column, which are known where a reader is
    // at hand.
    EXPECT_FALSE(index.error().offset);
  }
}

// Unlike the lookup of kinds, this one returns the status itself and not an index.
TEST(CheckStatusFromName, KnowsTheFourNames) {
  EXPECT_EQ(*check_status_from_name("Passed"), CheckStatus::Passed);
  EXPECT_EQ(*check_status_from_name("Failed"), CheckStatus::Failed);
  EXPECT_EQ(*check_status_from_name("Running"), CheckStatus::Running);
  EXPECT_EQ(*check_status_from_name("Errored"), CheckStatus::Errored);
  Result<CheckStatus, json::Error> done = check_status_from_name("passed");
  // Lower case is refused, as case counts here too. The message must match the table's wording for
  // an unknown status.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "unknown variant `passed`, expected one of `Passed`, `Failed`, `Running`, `Errored`");
}

// Unknown members are skipped without recursion and without counting toward
// the nesting limit, however deep they nest.
TEST(OpDecode, DeepNestingInUnknownMembersIsSkipped) {
  // The value is 524288, and as many closing brackets follow, so the nested text is 1048576 bytes
  // long. Skipping it with one call per level would risk running out of stack.
  const size_t depth = size_t{1} << 19;  // 1 MiB of brackets
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  std::string at_op = R"({"format_version":1,"note":)" + nested + R"(,"kind":{"DeleteWorkspace":{"workspace":"w"}}})";
  Result<ViewOp, ViewError> op = decode_view_op(at_op);
  // The error text is cut to 200 characters, so that a failure does not print a large part of the
  // input.
  ASSERT_TRUE(op) << op.error().debug().substr(0, 200);
  EXPECT_EQ(encode_view_op(*op), kW);

  // The same nesting now sits inside the body of a kind, where unknown members are dropped by a
  // different record than at the level of the op. The field after it must still be found.
  std::string in_body = R"({"format_version":1,"kind":{"DeleteWorkspace":{"note":)" + nested + R"(,"workspace":"w"}}})";
  op = decode_view_op(in_body);
  ASSERT_TRUE(op) << op.error().debug().substr(0, 200);
  EXPECT_EQ(encode_view_op(*op), kW);

  // Objects nest the same way.
  std::string objects;
  // Each round adds five bytes and opens one object. The value 1 goes in at the innermost level
  // before the 100000 closing braces.
  for (size_t i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100000, '}');
  op = decode_view_op(R"({"format_version":1,"x":)" + objects + R"(,"kind":{"DeleteWorkspace":["w"]}})");
  // Checks that the op decodes after the skipped member, this time with its kind in the array
  // form.
  ASSERT_TRUE(op) << op.error().debug().substr(0, 200);

  // Unclosed, it is refused at the end of the input.
  std::string unclosed = R"({"format_version":1,"note":)" + std::string(depth, '[');
  Result<ViewOp, ViewError> refused = decode_view_op(unclosed);
  ASSERT_FALSE(refused);
  // The input is a single line, so the column at its end equals its size: 27 bytes up to the colon
  // and 524288 brackets make 524315. The text names a list, since that is the innermost thing left
  // open.
  EXPECT_EQ(refused.error().message, "EOF while parsing a list at line 1 column " + std::to_string(unclosed.size()));
}

// A field's own value is judged by its type before any depth is reached.
TEST(OpDecode, DeepNestingInAFieldIsRefusedByItsType) {
  // The field wants strings, so the second bracket already has the wrong type and the rest of the
  // nesting does not matter.
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  std::string input = R"({"format_version":1,"kind":{"AssignReviewers":{"id":"r","reviewers":)" + nested + "}}}";
  // {"format_version":1,"kind":{"AssignReviewers":{"id":"r","reviewers":[ : the
  // list opens at offset 68, its first element (another '[') stands at 69.
  EXPECT_EQ(outcome(Decoder::kOp, input), "invalid type: sequence, expected a string at line 1 column 69");
}

TEST(OpDecode, ARefusalLeavesNothingButTheMessage) {
  // The field prev is missing as well but may be, so commit is the one reported. The body opens
  // after 37 bytes and its closing brace is byte 49, so the position is that of the body's end and
  // not of the op's.
  Result<ViewOp, ViewError> op = decode_view_op(R"({"format_version":1,"kind":{"SetRef":{"name":"r"}}})");
  ASSERT_FALSE(op);
  // The debug form wraps the message in the error kind and quotes it, which the tests of the
  // message alone do not cover.
  EXPECT_EQ(op.error().debug(), R"(Decode("missing field `commit` at line 1 column 49"))");
}

}  // namespace
}  // namespace orvel
