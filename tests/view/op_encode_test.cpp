/*
 * Pins the exact JSON text that encode_view_op produces for a ViewOp, comparing whole strings, so
 * a change in member order, spacing, escaping or the treatment of absent members makes a test
 * fail. Ops come from the fixtures: sample_kinds supplies the kind values and op_of wraps one in
 * an otherwise bare op. The golden lists hold just the kind object, and op_bytes adds the envelope
 * around it. The sweep over the kinds also feeds the golden text to decode_view_op and compares
 * the result with the op it started from.
 */
#include "view/op_encode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "view/op_decode.h"
#include "view/op_fixtures.h"

namespace orvel {
namespace {

using test::hash;
using test::op_of;

// Wraps a finished kind object in the envelope expected for an op from op_of: format version 1 and
// no scope, provenance or depends. The text is pasted in unescaped, so it must already be valid
// JSON in canonical form. The conversion to std::string is there because a string_view cannot be
// joined to a string with + directly.
std::string op_bytes(std::string_view kind) { return "{\"format_version\":1,\"kind\":" + std::string(kind) + "}"; }

// Canonical kind objects of test::sample_kinds(Fill::kFull), by variant number.
const std::vector<std::string> kFullKinds = {
    R"({"SetWorkspaceHead":{"workspace":"ws1","commit":{"codec":17,"digest":[1,2]},"prev":{"codec":17,"digest":[3,4]}}})",
    R"({"SetRef":{"name":"acme/site:refs/heads/main","commit":{"codec":17,"digest":[1,2]},"prev":{"codec":17,"digest":[3,4]}}})",
    R"({"DeleteWorkspace":{"workspace":"ws1"}})",
    R"({"RequestReview":{"id":"r1","target":{"codec":17,"digest":[1,2]},"reviewers":["ops/alice","ops/bob"],"target_ref":"acme/site:refs/heads/main"}})",
    R"({"AssignReviewers":{"id":"r1","reviewers":["ops/carol"]}})",
    R"({"ArchiveReview":{"id":"r1","lapsed":true}})",
    R"({"SlashApproval":{"id":"r1","reviewer":"ops/alice","reason":"conflict of interest"}})",
    R"({"PostVerdict":{"id":"r1","reviewer":"ops/bob","verdict":"RequestChanges","note":"looks good"}})",
    R"({"PostComment":{"id":"r1","comment":"c1","author":"ops/bob","body":"nit: \"quote\"\n"}})",
    R"({"DeleteRef":{"name":"acme/site:refs/heads/old","prev":{"codec":17,"digest":[3,4]}}})",
    R"({"RecordProvenance":{"subject":"acme/site","kind":"license","body":"MIT"}})",
    R"({"CreateChange":{"id":"ch1","owner":"ops/alice","workspace":"ws-ch1","base_revision":{"codec":17,"digest":[1,2]},"idempotency_key":"key-1","owner_sig":{"key_id":"1e-ab","signature":[1,2,3],"scheme":1},"cone":["src/","docs/"]}})",
    R"({"CheckpointChange":{"id":"ch1","workspace":"ws-ch1","revision":{"codec":17,"digest":[5,6]},"prev_revision":{"codec":17,"digest":[1,2]}}})",
    R"({"ArchiveChange":{"id":"ch1","workspace":"ws-ch1","prev_revision":{"codec":17,"digest":[1,2]},"owner":"ops/alice","owner_sig":{"key_id":"1e-ab","signature":[1,2,3],"scheme":1}}})",
    R"({"BindKey":{"operator":"ops","key":{"codec":30,"digest":[7,8]},"channel":"ops/agent"}})",
    R"({"RevokeKey":{"key":{"codec":30,"digest":[7,8]},"reason":"lost"}})",
    R"({"Vouch":{"voucher":"ops","subject":"newbie","note":"met in person"}})",
    R"({"WithdrawVouch":{"voucher":"ops","subject":"newbie","reason":"changed my mind"}})",
    R"({"CountersignSnapshot":{"witness":"witness-op","snapshot":{"codec":30,"digest":[10,11]}}})",
    R"({"RecordRefSnapshot":{"snapshot":{"format_version":1,"refs":{"acme/site:refs/heads/main":{"codec":17,"digest":[1,2]}},"at_seq":4,"prev_snapshot":{"codec":30,"digest":[10,11]}}}})",
    R"({"ViewedReview":{"id":"r1","viewer":"ops/carol"}})",
    R"({"RecordCheck":{"subject":{"codec":17,"digest":[1,2]},"name":"ci/build","status":"Failed","evidence":"log at /ci/1","reporter":"node/queue","target_ref":"acme/site:refs/heads/main"}})",
    R"({"Submit":{"review":"r1","name":"acme/site:refs/heads/main","commit":{"codec":17,"digest":[1,2]},"prev":{"codec":17,"digest":[3,4]},"authorization":{"format_version":1,"basis":{"ApprovalWeight":{"required":2,"met":3}},"approvers":[{"codec":30,"digest":[7,8]},{"codec":30,"digest":[9]}]}}})",
};

// Canonical kind objects of test::sample_kinds(Fill::kMinimal): absent `prev`
// as null, absent optional members and an empty `cone` left out, `reviewers`
// written empty, `lapsed` false left out.
const std::vector<std::string> kMinimalKinds = {
    R"({"SetWorkspaceHead":{"workspace":"ws1","commit":{"codec":17,"digest":[1,2]},"prev":null}})",
    R"({"SetRef":{"name":"acme/site:refs/heads/main","commit":{"codec":17,"digest":[1,2]},"prev":null}})",
    R"({"DeleteWorkspace":{"workspace":"ws1"}})",
    R"({"RequestReview":{"id":"r1","target":{"codec":17,"digest":[1,2]},"reviewers":[]}})",
    R"({"AssignReviewers":{"id":"r1","reviewers":[]}})",
    R"({"ArchiveReview":{"id":"r1"}})",
    R"({"SlashApproval":{"id":"r1","reviewer":"ops/alice","reason":"conflict of interest"}})",
    R"({"PostVerdict":{"id":"r1","reviewer":"ops/bob","verdict":"Approve","note":"looks good"}})",
    R"({"PostComment":{"id":"r1","comment":"c1","author":"ops/bob","body":""}})",
    R"({"DeleteRef":{"name":"acme/site:refs/heads/old","prev":null}})",
    R"({"RecordProvenance":{"subject":"acme/site","kind":"license","body":"MIT"}})",
    R"({"CreateChange":{"id":"ch1","owner":"ops/alice","workspace":"ws-ch1","base_revision":{"codec":17,"digest":[1,2]},"idempotency_key":"key-1"}})",
    R"({"CheckpointChange":{"id":"ch1","workspace":"ws-ch1","revision":{"codec":17,"digest":[5,6]},"prev_revision":{"codec":17,"digest":[1,2]}}})",
    R"({"ArchiveChange":{"id":"ch1","workspace":"ws-ch1","prev_revision":{"codec":17,"digest":[1,2]},"owner":"ops/alice","owner_sig":{"key_id":"1e-ab","signature":[1,2,3],"scheme":1}}})",
    R"({"BindKey":{"operator":"ops","key":{"codec":30,"digest":[7,8]}}})",
    R"({"RevokeKey":{"key":{"codec":30,"digest":[7,8]},"reason":"lost"}})",
    R"({"Vouch":{"voucher":"ops","subject":"newbie","note":"met in person"}})",
    R"({"WithdrawVouch":{"voucher":"ops","subject":"newbie","reason":"changed my mind"}})",
    R"({"CountersignSnapshot":{"witness":"witness-op","snapshot":{"codec":30,"digest":[10,11]}}})",
    R"({"RecordRefSnapshot":{"snapshot":{"format_version":1,"refs":{},"at_seq":4}}})",
    R"({"ViewedReview":{"id":"r1","viewer":"ops/carol"}})",
    R"({"RecordCheck":{"subject":{"codec":17,"digest":[1,2]},"name":"ci/build","status":"Passed","evidence":"log at /ci/1","reporter":"node/queue"}})",
    R"({"Submit":{"review":"r1","name":"acme/site:refs/heads/main","commit":{"codec":17,"digest":[1,2]},"prev":null,"authorization":{"format_version":1,"basis":{"OwnerLanded":{"owner":"ops"}},"approvers":[]}}})",
};

// Two ops small enough to check by hand, one bare and one with the outer optional members set. The
// expected text is spelled out in full instead of going through op_bytes, so these checks do not
// depend on that helper.
TEST(OpEncode, WorkedExamplesAreByteExact) {
  ViewOp delete_workspace = op_of(op::DeleteWorkspace{"w1"});
  std::string a = encode_view_op(delete_workspace);
  // The length adds up as 27 bytes through "kind":, 19 through "DeleteWorkspace":, 13 through
  // "workspace":, 4 for the quoted w1 and 3 closing braces, which makes 66.
  EXPECT_EQ(a, R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w1"}}})");
  EXPECT_EQ(a.size(), 66u);

  ViewOp delete_ref = op_of(op::DeleteRef{"r", std::nullopt});
  // The second member of the scope is the head. Left as nullopt, it disappears from the output,
  // whereas the absent prev of DeleteRef is written as null. The two forms of absence are not
  // interchangeable in the expected bytes.
  delete_ref.scope = OpScope{hash(30, {1, 2}), std::nullopt};
  delete_ref.provenance = OpProvenance::PushTransport;
  // The envelope order is fixed as scope, provenance, depends after the kind, whatever order the
  // fields are assigned in here.
  delete_ref.depends = {hash(30, {9})};
  std::string b = encode_view_op(delete_ref);
  EXPECT_EQ(b,
            R"({"format_version":1,"kind":{"DeleteRef":{"name":"r","prev":null}},"scope":{"node":{"codec":30,"digest":[1,2]}},"provenance":"PushTransport","depends":[{"codec":30,"digest":[9]}]})");
  EXPECT_EQ(b.size(), 178u);
}

// Every kind, with its optional members present and absent: the encoder
// writes the golden bytes, and decoding them gives the op back, so encoding
// the decoded op gives the same bytes again.
TEST(OpEncode, EveryKindHasItsCanonicalBytesAndDecodesBack) {
  // Pairs a fill with the golden list written for it. The list is held by pointer, so the loop
  // copies no strings.
  struct Set {
    test::Fill fill;
    const std::vector<std::string>* golden;
  };
  for (Set set : {Set{test::Fill::kFull, &kFullKinds}, Set{test::Fill::kMinimal, &kMinimalKinds}}) {
    std::vector<OpKind> kinds = test::sample_kinds(set.fill);
    // Both lists must have one entry for each kind before the loop indexes them, along with
    // kOpKindNames, by the same i. ASSERT leaves the test at once, where EXPECT would carry on and
    // could read past the end of the shorter list.
    ASSERT_EQ(kinds.size(), kOpKindCount);
    ASSERT_EQ(set.golden->size(), kOpKindCount);
    for (size_t i = 0; i < kinds.size(); ++i) {
      SCOPED_TRACE(kOpKindNames[i]);
      // The position in sample_kinds has to equal the variant index. Otherwise the golden string
      // and the traced name at i would describe a different kind, and the byte mismatch that
      // follows would be misleading.
      ASSERT_EQ(kinds[i].index(), i);
      // For i = 2 in the full set this gives
      // {"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"ws1"}}}.
      std::string canonical = op_bytes((*set.golden)[i]);
      ViewOp op = op_of(kinds[i]);
      EXPECT_EQ(encode_view_op(op), canonical);
      // Decodes the golden text and not the encoder's output, so a wrong encoding cannot hide a
      // decoder problem, and the other way round. The byte check above is an EXPECT for the same
      // reason: decoding is still tried when it fails.
      Result<ViewOp, ViewError> decoded = decode_view_op(canonical);
      // The lines below dereference the result, so a failed decode has to end the test here. The
      // streamed error text is evaluated just when the assertion fails.
      ASSERT_TRUE(decoded) << decoded.error().debug();
      EXPECT_EQ(*decoded, op);
      EXPECT_EQ(encode_view_op(*decoded), canonical);
    }
  }
}

TEST(OpEncode, OptionalMembersOfTheOp) {
  const std::string kind = R"({"DeleteWorkspace":{"workspace":"w1"}})";
  // Builds a fresh op for each case and applies one change to it, so no case can see a field set
  // by another.
  auto with = [](auto change) {
    ViewOp op = op_of(op::DeleteWorkspace{"w1"});
    change(op);
    return op;
  };
  // One row of the table: a label for failure messages, the op to encode and the full text
  // expected for it.
  struct Case {
    const char* what;
    ViewOp op;
    std::string bytes;
  };
  // Each row varies one outer member from the same base op. Digest bytes come out as unsigned
  // decimals, so 255 is not written as -1, and a zero byte does not cut the digest short. An empty
  // digest is written as []. Depends is a sequence and not a set: the repeated hash appears twice,
  // in its original places. Versions 0 and 65535, the ends of the unsigned 16-bit range, are
  // written as plain numbers, so encoding does not insist on version 1.
  const Case cases[] = {
      {"nothing optional ends with three braces", with([](ViewOp&) {}),
       R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w1"}}})"},
      {"scope without head has node alone",
       with([](ViewOp& op) { op.scope = OpScope{hash(30, {1}), std::nullopt}; }),
       R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w1"}},"scope":{"node":{"codec":30,"digest":[1]}}})"},
      {"scope with head", with([](ViewOp& op) { op.scope = OpScope{hash(30, {1}), hash(30, {2, 3})}; }),
       R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w1"}},"scope":{"node":{"codec":30,"digest":[1]},"head":{"codec":30,"digest":[2,3]}}})"},
      {"provenance by name", with([](ViewOp& op) { op.provenance = OpProvenance::PushCertified; }),
       R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w1"}},"provenance":"PushCertified"})"},
      {"depends in order, duplicates kept",
       with([](ViewOp& op) { op.depends = {hash(18, {}), hash(30, {255, 0}), hash(18, {})}; }),
       R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w1"}},"depends":[{"codec":18,"digest":[]},{"codec":30,"digest":[255,0]},{"codec":18,"digest":[]}]})"},
      {"format version 65535", with([](ViewOp& op) { op.format_version = 65535; }),
       R"({"format_version":65535,"kind":{"DeleteWorkspace":{"workspace":"w1"}}})"},
      {"format version 0", with([](ViewOp& op) { op.format_version = 0; }),
       R"({"format_version":0,"kind":{"DeleteWorkspace":{"workspace":"w1"}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_view_op(c.op), c.bytes) << c.what;
}

// Quote, backslash and control characters below 0x20 are escaped, while DEL and UTF-8 letters pass
// through as raw bytes. Escaping more than this would still be valid JSON but would change the
// canonical bytes.
TEST(OpEncode, TextsGetMinimalEscapes) {
  // '"', '\', line feed, 0x1f, DEL and a two-byte letter.
  ViewOp op = op_of(op::DeleteWorkspace{std::string("\"\\\n\x1f\x7f\xc3\xa9")});
  EXPECT_EQ(encode_view_op(op), "{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":"
                                "\"\\\"\\\\\\n\\u001f\x7f\xc3\xa9\"}}}");
  // The explicit length of 7 is needed because the text contains a NUL byte; built from the
  // literal alone, the string would end before it and lose the slash too. JSON allows a slash to
  // be escaped, but the canonical form leaves it bare.
  ViewOp controls = op_of(op::DeleteWorkspace{std::string("\b\t\f\r\x01\0/", 7)});
  EXPECT_EQ(encode_view_op(controls), "{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":"
                                      "\"\\b\\t\\f\\r\\u0001\\u0000/\"}}}");
}

// An empty string and nullopt are different values and must give different bytes. Testing the
// channel for emptiness instead of presence would merge the two.
TEST(OpEncode, AnEmptyChannelIsWrittenWhileAnAbsentOneIsLeftOut) {
  EXPECT_EQ(encode_view_op(op_of(op::BindKey{"ops", hash(30, {1}), ""})),
            op_bytes(R"({"BindKey":{"operator":"ops","key":{"codec":30,"digest":[1]},"channel":""}})"));
  EXPECT_EQ(encode_view_op(op_of(op::BindKey{"ops", hash(30, {1}), std::nullopt})),
            op_bytes(R"({"BindKey":{"operator":"ops","key":{"codec":30,"digest":[1]}}})"));
}

TEST(OpEncode, OwnerSignatureWritesOnlyItsPresentFields) {
  // Sets the three fields that owner_witness leaves alone, so their names and order are covered
  // here. The byte fields are written as arrays of numbers even when they hold text: "{" becomes
  // [123]. The authenticator data is present but empty, so it is written as [] and not dropped.
  Witness passkey;
  passkey.key_id = "cred";
  passkey.signature = "\x05";
  passkey.scheme = 2;
  passkey.authenticator_data = "";
  passkey.client_data_json = "{";
  passkey.credential_key = "\x04";
  // The trailing {} is the empty cone, which is left out of the expected text.
  op::CreateChange change{"c", "o", "w", hash(17, {1}), "k", passkey, {}};
  EXPECT_EQ(encode_view_op(op_of(change)),
            op_bytes(R"({"CreateChange":{"id":"c","owner":"o","workspace":"w","base_revision":{"codec":17,"digest":[1]},"idempotency_key":"k","owner_sig":{"key_id":"cred","signature":[5],"scheme":2,"authenticator_data":[],"client_data_json":[123],"credential_key":[4]}}})"));
}

}  // namespace
}  // namespace orvel
