// Field tables of the variants that carry fields: the 23 kinds of OpKind and
// the three variants of Basis. One table per variant is the single statement
// of its layout; the canonical encoder (op_encode, signed_payloads) and the
// decoder (op_decode) both walk it, so the two cannot disagree on names,
// order or defaults.
//
// A variant is written as a one-member object keyed by its name, whose value
// is the object of its fields in table order:
//
//   {"SetRef":{"name":"acme/site:refs/heads/main","commit":{"codec":17,"digest":[...]},"prev":null}}
//
// Each row names the member, binds it to the struct member that holds it (its
// value type follows from the member's C++ type), and says how it may be
// missing:
//
//   kRequired   object form: refused when missing ("missing field `{}`");
//               array form: the place must be given; always written.
//   kNullable   object form: absent when missing; array form: the place must
//               be given, null meaning absent; written as null when absent
//               (every `prev`).
//   kDefaulted  object form: takes its default when missing; array form: may
//               be left off at the end; written only when it differs from its
//               default (absent, empty list, false).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_reader.h"
#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "view/signed_payloads.h"
#include "view/view_op.h"

namespace orvel::fields {

// ---- Field values ------------------------------------------------------------
// read_value reads the JSON value at the reader by the value rule of its type
// and leaves the reader just after it; write_value appends the canonical bytes.

json::Status read_value(json::Reader& r, std::string& out);
json::Status read_value(json::Reader& r, std::vector<std::string>& out);
json::Status read_value(json::Reader& r, bool& out);
json::Status read_value(json::Reader& r, uint32_t& out);
json::Status read_value(json::Reader& r, ContentHash& out);
json::Status read_value(json::Reader& r, Witness& out);
json::Status read_value(json::Reader& r, Verdict& out);
json::Status read_value(json::Reader& r, CheckStatus& out);
json::Status read_value(json::Reader& r, RefSnapshot& out);
json::Status read_value(json::Reader& r, Authorization& out);

void write_value(std::string& out, const std::string& v);
void write_value(std::string& out, const std::vector<std::string>& v);
void write_value(std::string& out, bool v);
void write_value(std::string& out, uint32_t v);
void write_value(std::string& out, const ContentHash& v);
void write_value(std::string& out, const Witness& v);
void write_value(std::string& out, Verdict v);
void write_value(std::string& out, CheckStatus v);
void write_value(std::string& out, const RefSnapshot& v);
void write_value(std::string& out, const Authorization& v);

// Moves a decoded value into place, or passes the refusal on.
template <class T>
json::Status assign(Result<T, json::Error> decoded, T& out) {
  if (!decoded) return Err(std::move(decoded.error()));
  out = std::move(*decoded);
  return Ok{};
}

// An optional value: null is absent.
template <class T>
json::Status read_value(json::Reader& r, std::optional<T>& out) {
  return json::read_optional_into(r, out, [](json::Reader& rr, T& value) { return read_value(rr, value); });
}

template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
  if (v) write_value(out, *v);
  else out.append("null", 4);
}

// The default a kDefaulted field takes, and is left out of the bytes as.
template <class T>
bool is_default(const std::optional<T>& v) { return !v.has_value(); }
template <class T>
bool is_default(const std::vector<T>& v) { return v.empty(); }
inline bool is_default(bool v) { return !v; }

// ---- Rows ----------------------------------------------------------------------

enum class Presence : uint8_t { kRequired, kNullable, kDefaulted };
inline constexpr Presence kRequired = Presence::kRequired;
inline constexpr Presence kNullable = Presence::kNullable;
inline constexpr Presence kDefaulted = Presence::kDefaulted;

// One field of the variant struct K.
template <class K>
struct Field {
  std::string_view name;
  Presence presence;
  json::Status (*read)(json::Reader&, K&);
  void (*write)(std::string&, const K&);
  bool (*is_default)(const K&);  // kDefaulted only
};

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Reached only when a table row is inconsistent; not constexpr, so such a row
// fails to compile.
void layout_error(const char* why);

// A row for the struct member `Member`: field<&op::SetRef::prev>("prev", kNullable).
template <auto Member>
consteval Field<typename MemberPointer<decltype(Member)>::Class> field(std::string_view name,
                                                                       Presence presence = kRequired) {
  using K = typename MemberPointer<decltype(Member)>::Class;
  using T = typename MemberPointer<decltype(Member)>::Type;
  constexpr bool kHasDefault = requires(const T& v) { is_default(v); };
  if (presence == kNullable && !kIsOptional<T>) layout_error("only an optional value can be null");
  if (presence == kDefaulted && !kHasDefault) layout_error("this value type has no default");
  if (presence == kRequired && kIsOptional<T>) layout_error("an optional value cannot be required");
  Field<K> f{name, presence, nullptr, nullptr, nullptr};
  f.read = [](json::Reader& r, K& k) -> json::Status { return read_value(r, k.*Member); };
  f.write = [](std::string& out, const K& k) { write_value(out, k.*Member); };
  if constexpr (kHasDefault) f.is_default = [](const K& k) { return is_default(k.*Member); };
  return f;
}

// ---- Tables: one per variant, fields in declaration order -------------------

using std::type_identity;

// OpKind
consteval auto table(type_identity<op::SetWorkspaceHead>) {
  using K = op::SetWorkspaceHead;
  return std::array{field<&K::workspace>("workspace"), field<&K::commit>("commit"),
                    field<&K::prev>("prev", kNullable)};
}
consteval auto table(type_identity<op::SetRef>) {
  using K = op::SetRef;
  return std::array{field<&K::name>("name"), field<&K::commit>("commit"), field<&K::prev>("prev", kNullable)};
}
consteval auto table(type_identity<op::DeleteWorkspace>) {
  using K = op::DeleteWorkspace;
  return std::array{field<&K::workspace>("workspace")};
}
consteval auto table(type_identity<op::RequestReview>) {
  using K = op::RequestReview;
  return std::array{field<&K::id>("id"), field<&K::target>("target"), field<&K::reviewers>("reviewers"),
                    field<&K::target_ref>("target_ref", kDefaulted)};
}
consteval auto table(type_identity<op::AssignReviewers>) {
  using K = op::AssignReviewers;
  return std::array{field<&K::id>("id"), field<&K::reviewers>("reviewers")};
}
consteval auto table(type_identity<op::ArchiveReview>) {
  using K = op::ArchiveReview;
  return std::array{field<&K::id>("id"), field<&K::lapsed>("lapsed", kDefaulted)};
}
consteval auto table(type_identity<op::SlashApproval>) {
  using K = op::SlashApproval;
  return std::array{field<&K::id>("id"), field<&K::reviewer>("reviewer"), field<&K::reason>("reason")};
}
consteval auto table(type_identity<op::PostVerdict>) {
  using K = op::PostVerdict;
  return std::array{field<&K::id>("id"), field<&K::reviewer>("reviewer"), field<&K::verdict>("verdict"),
                    field<&K::note>("note")};
}
consteval auto table(type_identity<op::PostComment>) {
  using K = op::PostComment;
  return std::array{field<&K::id>("id"), field<&K::comment>("comment"), field<&K::author>("author"),
                    field<&K::body>("body")};
}
consteval auto table(type_identity<op::DeleteRef>) {
  using K = op::DeleteRef;
  return std::array{field<&K::name>("name"), field<&K::prev>("prev", kNullable)};
}
consteval auto table(type_identity<op::RecordProvenance>) {
  using K = op::RecordProvenance;
  return std::array{field<&K::subject>("subject"), field<&K::kind>("kind"), field<&K::body>("body")};
}
consteval auto table(type_identity<op::CreateChange>) {
  using K = op::CreateChange;
  return std::array{field<&K::id>("id"),
                    field<&K::owner>("owner"),
                    field<&K::workspace>("workspace"),
                    field<&K::base_revision>("base_revision"),
                    field<&K::idempotency_key>("idempotency_key"),
                    field<&K::owner_sig>("owner_sig", kDefaulted),
                    field<&K::cone>("cone", kDefaulted)};
}
consteval auto table(type_identity<op::CheckpointChange>) {
  using K = op::CheckpointChange;
  return std::array{field<&K::id>("id"), field<&K::workspace>("workspace"), field<&K::revision>("revision"),
                    field<&K::prev_revision>("prev_revision")};
}
consteval auto table(type_identity<op::ArchiveChange>) {
  using K = op::ArchiveChange;
  return std::array{field<&K::id>("id"), field<&K::workspace>("workspace"),
                    field<&K::prev_revision>("prev_revision"), field<&K::owner>("owner"),
                    field<&K::owner_sig>("owner_sig")};
}
consteval auto table(type_identity<op::BindKey>) {
  using K = op::BindKey;
  return std::array{field<&K::operator_>("operator"), field<&K::key>("key"),
                    field<&K::channel>("channel", kDefaulted)};
}
consteval auto table(type_identity<op::RevokeKey>) {
  using K = op::RevokeKey;
  return std::array{field<&K::key>("key"), field<&K::reason>("reason")};
}
consteval auto table(type_identity<op::Vouch>) {
  using K = op::Vouch;
  return std::array{field<&K::voucher>("voucher"), field<&K::subject>("subject"), field<&K::note>("note")};
}
consteval auto table(type_identity<op::WithdrawVouch>) {
  using K = op::WithdrawVouch;
  return std::array{field<&K::voucher>("voucher"), field<&K::subject>("subject"), field<&K::reason>("reason")};
}
consteval auto table(type_identity<op::CountersignSnapshot>) {
  using K = op::CountersignSnapshot;
  return std::array{field<&K::witness>("witness"), field<&K::snapshot>("snapshot")};
}
consteval auto table(type_identity<op::RecordRefSnapshot>) {
  using K = op::RecordRefSnapshot;
  return std::array{field<&K::snapshot>("snapshot")};
}
consteval auto table(type_identity<op::ViewedReview>) {
  using K = op::ViewedReview;
  return std::array{field<&K::id>("id"), field<&K::viewer>("viewer")};
}
consteval auto table(type_identity<op::RecordCheck>) {
  using K = op::RecordCheck;
  return std::array{field<&K::subject>("subject"),   field<&K::name>("name"),
                    field<&K::status>("status"),     field<&K::evidence>("evidence"),
                    field<&K::reporter>("reporter"), field<&K::target_ref>("target_ref", kDefaulted)};
}
consteval auto table(type_identity<op::Submit>) {
  using K = op::Submit;
  return std::array{field<&K::review>("review"), field<&K::name>("name"), field<&K::commit>("commit"),
                    field<&K::prev>("prev", kNullable), field<&K::authorization>("authorization")};
}

// Basis
consteval auto table(type_identity<BasisOwnerLanded>) {
  return std::array{field<&BasisOwnerLanded::owner>("owner")};
}
consteval auto table(type_identity<BasisOwnerApproved>) {
  return std::array{field<&BasisOwnerApproved::owner>("owner")};
}
consteval auto table(type_identity<BasisApprovalWeight>) {
  using K = BasisApprovalWeight;
  return std::array{field<&K::required>("required"), field<&K::met>("met")};
}

template <class K>
inline constexpr auto kFields = table(type_identity<K>{});

// ---- The variant types ---------------------------------------------------------

template <class V>
struct VariantNames;
template <>
struct VariantNames<OpKind> {
  static constexpr std::string_view kType = "OpKind";
  static constexpr std::span<const std::string_view> kNames{kOpKindNames};
};
template <>
struct VariantNames<Basis> {
  static constexpr std::string_view kType = "Basis";
  static constexpr std::span<const std::string_view> kNames{kBasisNames};
};

// A short text built at compile time (the decoders' expectation texts).
struct FixedText {
  std::array<char, 96> chars{};
  size_t size = 0;
  constexpr void append(std::string_view s) {
    for (char c : s) chars[size++] = c;  // overflowing is a compile error
  }
  constexpr void append_number(size_t n) {
    char digits[20] = {};
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n);
    while (count) chars[size++] = digits[--count];
  }
  constexpr std::string_view view() const { return {chars.data(), size}; }
};

// The decoder's view of alternative I of V: the expectation texts of a body
// of the wrong type ("struct variant OpKind::SetRef") and of a short array
// ("struct variant OpKind::SetRef with 3 elements"), and the field specs.
template <class V, size_t I>
struct AlternativeShape {
  using Body = std::variant_alternative_t<I, V>;
  static constexpr size_t kCount = kFields<Body>.size();

  static constexpr FixedText kExpecting = [] {
    FixedText t;
    t.append("struct variant ");
    t.append(VariantNames<V>::kType);
    t.append("::");
    t.append(VariantNames<V>::kNames[I]);
    return t;
  }();
  static constexpr FixedText kExpectingLen = [] {
    FixedText t = kExpecting;
    t.append(" with ");
    t.append_number(kCount);
    t.append(kCount == 1 ? " element" : " elements");
    return t;
  }();
  static constexpr std::array<json::FieldSpec, kCount> kSpecs = [] {
    std::array<json::FieldSpec, kCount> specs{};
    for (size_t i = 0; i < kCount; ++i) {
      const Field<Body>& f = kFields<Body>[i];
      specs[i] = json::FieldSpec{f.name, f.presence == kRequired, f.presence != kDefaulted};
    }
    return specs;
  }();
  static constexpr json::RecordShape kShape{kExpecting.view(), kExpectingLen.view(), kSpecs};
};

// ---- Writing -----------------------------------------------------------------

// Appends the fields of a variant body as an object, in table order.
template <class K>
void write_body(std::string& out, const K& body) {
  out.push_back('{');
  bool first = true;
  for (const Field<K>& f : kFields<K>) {
    if (f.presence == kDefaulted && f.is_default(body)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(f.name);
    out.append("\":", 2);
    f.write(out, body);
  }
  out.push_back('}');
}

// Appends {"Name":{...fields...}}. `proved` is the fatal text for a variant
// left valueless by a failed assignment, which the callers never produce.
template <class V>
void write_variant(std::string& out, const V& v, const char* proved) {
  if (v.valueless_by_exception()) fatal(proved);
  out.append("{\"", 2);
  out.append(VariantNames<V>::kNames[v.index()]);
  out.append("\":", 2);
  std::visit([&](const auto& body) { write_body(out, body); }, v);
  out.push_back('}');
}

}  // namespace orvel::fields
