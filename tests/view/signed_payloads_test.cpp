#include "view/signed_payloads.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/blake3.h"
#include "view/op_encode.h"
#include "view/op_fixtures.h"
#include "view/view_op.h"

namespace orvel {
namespace {

using test::hash;

TEST(RefSnapshotEncoding, FirstAttestationOfAnEmptyView) {
  RefSnapshot s;
  EXPECT_EQ(encode_ref_snapshot(s), R"({"format_version":1,"refs":{},"at_seq":0})");
}

TEST(RefSnapshotEncoding, RefsInByteOrderAndPreviousDigestLast) {
  RefSnapshot s;
  s.format_version = 1;
  // Inserted out of order: upper case sorts before lower case, a prefix
  // before the longer key, and a non-ASCII byte after every ASCII one.
  s.refs.emplace("r:b", hash(17, {2}));
  s.refs.emplace("r:\xc3\xa9", hash(17, {5}));
  s.refs.emplace("r:a", hash(17, {1}));
  s.refs.emplace("r:ab", hash(17, {3}));
  s.refs.emplace("r:B", hash(17, {4}));
  s.at_seq = 18446744073709551615u;
  s.prev_snapshot = hash(30, {9});
  EXPECT_EQ(encode_ref_snapshot(s),
            "{\"format_version\":1,\"refs\":{"
            "\"r:B\":{\"codec\":17,\"digest\":[4]},"
            "\"r:a\":{\"codec\":17,\"digest\":[1]},"
            "\"r:ab\":{\"codec\":17,\"digest\":[3]},"
            "\"r:b\":{\"codec\":17,\"digest\":[2]},"
            "\"r:\xc3\xa9\":{\"codec\":17,\"digest\":[5]}},"
            "\"at_seq\":18446744073709551615,\"prev_snapshot\":{\"codec\":30,\"digest\":[9]}}");
}

TEST(RefSnapshotDigest, IsBlake3OfTheCanonicalBytes) {
  RefSnapshot s;
  s.refs.emplace("acme/site:refs/heads/main", hash(17, {1, 2}));
  s.at_seq = 3;
  ContentHash digest = ref_snapshot_digest(s);
  EXPECT_EQ(digest.codec, kCodecBlake3);
  EXPECT_EQ(digest.digest.size(), 32u);
  EXPECT_EQ(digest, blake3_content_hash(encode_ref_snapshot(s)));

  // Equal fields give equal digests whatever the insertion order.
  RefSnapshot reordered;
  reordered.refs.emplace("b", hash(17, {2}));
  reordered.refs.emplace("a", hash(17, {1}));
  RefSnapshot ordered;
  ordered.refs.emplace("a", hash(17, {1}));
  ordered.refs.emplace("b", hash(17, {2}));
  EXPECT_EQ(ref_snapshot_digest(reordered), ref_snapshot_digest(ordered));

  // A previous digest changes the digest.
  RefSnapshot chained = s;
  chained.prev_snapshot = digest;
  EXPECT_NE(ref_snapshot_digest(chained), digest);

  // A snapshot of many long names, hashed a piece at a time, has the digest
  // of its whole encoding.
  RefSnapshot many;
  for (int i = 0; i < 3000; ++i) {
    many.refs.emplace("acme/site:refs/tags/" + std::string(200, 'n') + "\"/" + std::to_string(i),
                      hash(17, {static_cast<uint8_t>(i)}));
  }
  many.at_seq = 9000;
  many.prev_snapshot = digest;
  const std::string bytes = encode_ref_snapshot(many);
  ASSERT_GT(bytes.size(), 4u * 64 * 1024);
  EXPECT_EQ(ref_snapshot_digest(many), blake3_content_hash(bytes));
}

TEST(AuthorizationEncoding, EachBasis) {
  struct Case {
    Authorization authorization;
    const char* bytes;
  };
  const Case cases[] = {
      {{1, BasisOwnerLanded{"ops"}, {}},
       R"({"format_version":1,"basis":{"OwnerLanded":{"owner":"ops"}},"approvers":[]})"},
      {{1, BasisOwnerApproved{"o\"ps"}, {hash(30, {1})}},
       R"({"format_version":1,"basis":{"OwnerApproved":{"owner":"o\"ps"}},"approvers":[{"codec":30,"digest":[1]}]})"},
      {{7, BasisApprovalWeight{2, 3}, {hash(30, {1}), hash(30, {2})}},
       R"({"format_version":7,"basis":{"ApprovalWeight":{"required":2,"met":3}},"approvers":[{"codec":30,"digest":[1]},{"codec":30,"digest":[2]}]})"},
      {{1, BasisApprovalWeight{4294967295u, 0}, {}},
       R"({"format_version":1,"basis":{"ApprovalWeight":{"required":4294967295,"met":0}},"approvers":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_authorization(c.authorization), c.bytes);
}

CreateAuthorization create_authorization() {
  CreateAuthorization a;
  a.format_version = 1;
  a.id = "ch1";
  a.owner = "ops/alice";
  a.workspace = "ws-ch1";
  a.base_revision = hash(17, {1, 2});
  a.idempotency_key = "key-1";
  return a;
}

TEST(CreateAuthorizationEncoding, ConeIsLastAndOnlyWhenNotEmpty) {
  CreateAuthorization a = create_authorization();
  EXPECT_EQ(encode_create_authorization(a),
            R"({"format_version":1,"id":"ch1","owner":"ops/alice","workspace":"ws-ch1","base_revision":{"codec":17,"digest":[1,2]},"idempotency_key":"key-1"})");
  CreateAuthorization coned = create_authorization_with_cone(a, {"src/"});
  EXPECT_EQ(encode_create_authorization(coned),
            R"({"format_version":1,"id":"ch1","owner":"ops/alice","workspace":"ws-ch1","base_revision":{"codec":17,"digest":[1,2]},"idempotency_key":"key-1","cone":["src/"]})");
}

TEST(CreateAuthorizationEncoding, WithConeReplacesTheWholeCone) {
  CreateAuthorization a = create_authorization();
  a.cone = {"old/", "older/"};
  CreateAuthorization b = create_authorization_with_cone(a, {"new/"});
  EXPECT_EQ(b.cone, std::vector<std::string>{"new/"});
  CreateAuthorization expected = a;
  expected.cone = {"new/"};
  EXPECT_EQ(b, expected);
  EXPECT_TRUE(create_authorization_with_cone(a, {}).cone.empty());
}

// The admission check rebuilds the owner's payload from a CreateChange op;
// the rebuilt bytes must be what the owner signed.
TEST(CreateAuthorizationEncoding, RebuiltFromTheOpMatchesTheSignedBytes) {
  op::CreateChange change = std::get<op::CreateChange>(test::sample_kinds(test::Fill::kFull)[11]);
  CreateAuthorization scalar{1, change.id, change.owner, change.workspace, change.base_revision,
                             change.idempotency_key, {}};
  CreateAuthorization rebuilt = create_authorization_with_cone(scalar, change.cone);
  EXPECT_EQ(encode_create_authorization(rebuilt),
            R"({"format_version":1,"id":"ch1","owner":"ops/alice","workspace":"ws-ch1","base_revision":{"codec":17,"digest":[1,2]},"idempotency_key":"key-1","cone":["src/","docs/"]})");
}

TEST(ArchiveAuthorizationEncoding, AlwaysFourMembers) {
  ArchiveAuthorization a{1, "ch1", "", hash(17, {})};
  EXPECT_EQ(encode_archive_authorization(a),
            R"({"format_version":1,"id":"ch1","workspace":"","prev_revision":{"codec":17,"digest":[]}})");
}

TEST(ViewOpWithScope, ReplacesOrAddsOnlyTheScope) {
  ViewOp op = test::op_of(op::SetRef{"r", hash(17, {1}), std::nullopt});
  op.format_version = 9;
  op.provenance = OpProvenance::PushCertified;
  op.depends = {hash(30, {5})};

  ViewOp added = view_op_with_scope(op, hash(30, {1}), std::nullopt);
  ASSERT_TRUE(added.scope);
  EXPECT_EQ(added.scope->node, hash(30, {1}));
  EXPECT_FALSE(added.scope->head);

  op.scope = OpScope{hash(30, {7}), hash(30, {8})};
  ViewOp replaced = view_op_with_scope(op, hash(30, {2}), hash(30, {3}));
  EXPECT_EQ(replaced.scope, (OpScope{hash(30, {2}), hash(30, {3})}));
  ViewOp rest = replaced;
  rest.scope = op.scope;
  EXPECT_EQ(rest, op);  // kind, provenance, depends and format version unchanged

  EXPECT_EQ(encode_view_op(replaced),
            R"({"format_version":9,"kind":{"SetRef":{"name":"r","commit":{"codec":17,"digest":[1]},"prev":null}},"scope":{"node":{"codec":30,"digest":[2]},"head":{"codec":30,"digest":[3]}},"provenance":"PushCertified","depends":[{"codec":30,"digest":[5]}]})");
}

TEST(EnumerationNames, AreTheValueNames) {
  EXPECT_EQ(check_status_name(CheckStatus::Passed), nlohmann::json("Passed"));
  EXPECT_EQ(check_status_name(CheckStatus::Failed), nlohmann::json("Failed"));
  EXPECT_EQ(check_status_name(CheckStatus::Running), nlohmann::json("Running"));
  EXPECT_EQ(check_status_name(CheckStatus::Errored), nlohmann::json("Errored"));
  EXPECT_EQ(check_status_name(CheckStatus::Errored).dump(), "\"Errored\"");
  EXPECT_EQ(verdict_name(Verdict::RequestChanges), "RequestChanges");
  EXPECT_EQ(op_provenance_name(OpProvenance::PushTransport), "PushTransport");
}

}  // namespace
}  // namespace orvel
