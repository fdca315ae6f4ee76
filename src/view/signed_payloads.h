// Records hashed or signed apart from the op that carries them, and their
// canonical bytes (compact JSON, members in declaration order).
//
//   Authorization:        {"format_version":1,"basis":{"ApprovalWeight":{"required":2,"met":3}},"approvers":[]}
//   RefSnapshot:          {"format_version":1,"refs":{"acme/site:refs/heads/main":{"codec":17,"digest":[...]}},"at_seq":4}
//                         (`prev_snapshot` last, only when present; `refs` in byte order of keys)
//   CreateAuthorization:  {"format_version":1,"id":"c1","owner":"ops","workspace":"w1",
//                          "base_revision":{...},"idempotency_key":"k"}   (`cone` last, only when non-empty)
//   ArchiveAuthorization: {"format_version":1,"id":"c1","workspace":"w1","prev_revision":{...}}
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oplog/content_hash.h"

namespace orvel {

// Why a landing is authorized.
struct BasisOwnerLanded {
  std::string owner;
  bool operator==(const BasisOwnerLanded&) const = default;
};
struct BasisOwnerApproved {
  std::string owner;
  bool operator==(const BasisOwnerApproved&) const = default;
};
struct BasisApprovalWeight {
  uint32_t required = 0;
  uint32_t met = 0;
  bool operator==(const BasisApprovalWeight&) const = default;
};
using Basis = std::variant<BasisOwnerLanded, BasisOwnerApproved, BasisApprovalWeight>;

// The Basis variant names in declaration order (the keys of the basis object).
inline constexpr std::string_view kBasisNames[] = {"OwnerLanded", "OwnerApproved", "ApprovalWeight"};
static_assert(std::size(kBasisNames) == std::variant_size_v<Basis>);

struct Authorization {
  uint16_t format_version = 1;
  Basis basis;
  std::vector<ContentHash> approvers;
  bool operator==(const Authorization&) const = default;
};

// The node's attestation of ref state. std::map orders keys byte by byte.
struct RefSnapshot {
  uint16_t format_version = 1;
  std::map<std::string, ContentHash> refs;
  uint64_t at_seq = 0;
  std::optional<ContentHash> prev_snapshot;
  bool operator==(const RefSnapshot&) const = default;
};

struct CreateAuthorization {
  uint16_t format_version = 1;
  std::string id;
  std::string owner;
  std::string workspace;
  ContentHash base_revision;
  std::string idempotency_key;
  std::vector<std::string> cone;
  bool operator==(const CreateAuthorization&) const = default;
};

struct ArchiveAuthorization {
  uint16_t format_version = 1;
  std::string id;
  std::string workspace;
  ContentHash prev_revision;
  bool operator==(const ArchiveAuthorization&) const = default;
};

// Canonical bytes; appended to `out` by the *_into forms.
void encode_authorization_into(const Authorization& a, std::string& out);
std::string encode_authorization(const Authorization& a);
void encode_ref_snapshot_into(const RefSnapshot& s, std::string& out);
std::string encode_ref_snapshot(const RefSnapshot& s);
std::string encode_create_authorization(const CreateAuthorization& a);
std::string encode_archive_authorization(const ArchiveAuthorization& a);

// blake3_content_hash of encode_ref_snapshot: the attestation's id.
ContentHash ref_snapshot_digest(const RefSnapshot& s);

// The record, taken over whole, with its cone replaced (the old one dropped).
CreateAuthorization create_authorization_with_cone(CreateAuthorization a, std::vector<std::string> cone);

}  // namespace orvel
