/*
 * Decodes the JSON text of ops, and of the records nested in them, into typed values, pulling
 * tokens from a single json::Reader. decode_view_op starts the walk: read_record reports a field
 * by its number, and a callback picks the decoder that fills the matching member. Enumerations
 * without fields go through read_unit_variant and those with fields through read_struct_variant,
 * which share the code that opens and closes the object form. A name's place in its table becomes
 * the enumerator or the variant alternative, so tables and types must keep the same order. The
 * first error ends the decode and travels up through the callers.
 */
#include "view/op_decode.h"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "view/variant_fields.h"

namespace orvel {

namespace {

using json::msg::kEofObject;
using json::msg::kEofValue;
using json::msg::kExpectedValue;
using json::msg::kKeyMustBeString;

constexpr std::string_view kUnitVariantOfStructVariant = "invalid type: unit variant, expected struct variant";

// ---- Records ---------------------------------------------------------------------

constexpr json::FieldSpec kViewOpFields[] = {
    {"format_version", true, true}, {"kind", true, true},        {"scope", false, false},
    {"provenance", false, false},   {"depends", false, false},
};
// The place of a field in kViewOpFields is the number read_view_op switches on: format_version is
// 0, depends is 4. Reordering the table without the switch would send values to the wrong
// decoders.
constexpr json::RecordShape kViewOpShape{"struct ViewOp", "struct ViewOp with 5 elements", kViewOpFields};

constexpr json::FieldSpec kOpScopeFields[] = {{"node", true, true}, {"head", false, false}};
constexpr json::RecordShape kOpScopeShape{"struct OpScope", "struct OpScope with 2 elements", kOpScopeFields};

constexpr json::FieldSpec kRefSnapshotFields[] = {
    {"format_version", true, true},
    {"refs", true, true},
    {"at_seq", true, true},
    {"prev_snapshot", false, false},
};
// Field numbers here match the switch in decode_ref_snapshot, whose default case stands for
// prev_snapshot, number 3. A field added to the table needs its own case, or it would be decoded
// as prev_snapshot.
constexpr json::RecordShape kRefSnapshotShape{"struct RefSnapshot", "struct RefSnapshot with 4 elements",
                                              kRefSnapshotFields};

constexpr json::FieldSpec kAuthorizationFields[] = {
    {"format_version", true, true},
    {"basis", true, true},
    {"approvers", true, true},
};
constexpr json::RecordShape kAuthorizationShape{"struct Authorization", "struct Authorization with 3 elements",
                                                kAuthorizationFields};

constexpr std::string_view kProvenanceNames[] = {"PushCertified", "PushTransport"};
constexpr std::string_view kVerdictNames[] = {"Approve", "RequestChanges"};
// An index into this table is cast straight to CheckStatus, so "Running", at place 2, must be the
// enumerator with value 2. kProvenanceNames and kVerdictNames are used the same way.
constexpr std::string_view kCheckStatusNames[] = {"Passed", "Failed", "Running", "Errored"};

using fields::assign;

json::Status read_u16(json::Reader& r, uint16_t& out) {
  // The limit handed to the reader is what makes the narrowing cast below lossless: 65535 fits,
  // while 65536 would wrap to 0.
  Result<uint64_t, json::Error> v = r.read_unsigned(UINT16_MAX, "u16");
  if (!v) return Err(std::move(v.error()));
  out = static_cast<uint16_t>(*v);
  return Ok{};
}

json::Status read_hash_list(json::Reader& r, std::vector<ContentHash>& out) {
  out.clear();
  return json::read_list(r, [&](json::Reader& er) -> json::Status {
    // The element is appended whether or not its hash decodes, so after an error the list may end
    // in an unfinished entry. The callers here give up the whole record in that case.
    return assign(decode_content_hash(er), out.emplace_back());
  });
}

// Fills `op` in place, so after an error some members may already be set; decode_view_op then
// returns the error and drops the op.
json::Status read_view_op(json::Reader& r, ViewOp& op) {
  return json::read_record(r, kViewOpShape, [&](json::Reader& rr, size_t field) -> json::Status {
    switch (field) {
      case 0: return read_u16(rr, op.format_version);
      case 1: return assign(decode_op_kind(rr), op.kind);
      case 2: return assign(decode_optional_op_scope(rr), op.scope);
      case 3: return assign(decode_optional_op_provenance(rr), op.provenance);
      default: return read_hash_list(rr, op.depends);
    }
  });
}

// ---- Names -------------------------------------------------------------------------

Result<size_t, json::Error> index_of_name(std::string_view name, std::span<const std::string_view> names) {
  // Compares exact text in table order, so "approve" does not match "Approve". The index returned
  // is the value callers cast or dispatch on.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  // No position is set here, since the name may not come from a reader at all; read_variant_name
  // adds one through fix_position.
  return Err(json::unknown_variant(name, names));
}

// Reads a variant name at the reader's '"'; an unknown name is refused just
// after the string.
Result<size_t, json::Error> read_variant_name(json::Reader& r, std::span<const std::string_view> names) {
  Result<std::string_view, json::Error> name = r.parse_string();
  if (!name) return Err(std::move(name.error()));
  Result<size_t, json::Error> index = index_of_name(*name, names);
  if (!index) return Err(r.fix_position(std::move(index.error())));
  return index;
}

// Opens an enumeration's object form {"Name": ...} at its brace: takes the
// brace, the name and the colon, and gives the variant's number.
Result<size_t, json::Error> open_variant_object(json::Reader& r, std::span<const std::string_view> names) {
  // Pairs with the leave() in close_variant_object. The two functions must be used together, with
  // the member's value read in between; on an error the pairing is given up along with the decode.
  if (json::Status s = r.enter(); !s) return Err(std::move(s.error()));
  std::optional<uint8_t> peek = r.peek_token();
  if (!peek) return Err(r.error_at_peek(kEofObject));
  // An empty object is told apart from a key that is not a string: {} reports an expected value,
  // {1:null} a key that must be a string.
  if (*peek == '}') return Err(r.error_at_peek(kExpectedValue));
  if (*peek != '"') return Err(r.error_at_peek(kKeyMustBeString));
  Result<size_t, json::Error> index = read_variant_name(r, names);
  if (!index) return Err(std::move(index.error()));
  if (json::Status s = r.object_colon(); !s) return Err(std::move(s.error()));
  return index;
}

// After the one member of an enumeration's object form the object must close.
// A missing brace is placed at the byte found, not after it.
json::Status close_variant_object(json::Reader& r) {
  std::optional<uint8_t> peek = r.peek_token();
  if (!peek) return Err(r.error_here(kEofObject));
  // A second member is refused here: in {"Approve":null,"Passed":null} the byte found is ',' and
  // not '}'.
  if (*peek != '}') return Err(r.error_here(kExpectedValue));
  r.eat();
  r.leave();
  return Ok{};
}

// ---- Unit enumerations ---------------------------------------------------------

// A unit variant as its name or as {"Name":null}. With `nullable`, null is
// absent (nothing returned); otherwise null is no value of the type.
Result<std::optional<size_t>, json::Error> read_unit_variant(json::Reader& r,
                                                             std::span<const std::string_view> names,
                                                             bool nullable) {
  std::optional<uint8_t> peek = r.peek_token();
  if (!peek) return Err(r.error_at_peek(kEofValue));
  // The peeked 'n' is consumed first, so what remains to match is "ull". Without `nullable`, null
  // falls through to the check for '{' and is refused there as an expected value.
  if (*peek == 'n' && nullable) {
    r.eat();
    if (json::Status s = r.parse_ident("ull"); !s) return Err(std::move(s.error()));
    // Success with an empty optional means null was read, which callers must tell apart from an
    // error.
    return std::optional<size_t>{};
  }
  if (*peek == '"') {
    Result<size_t, json::Error> index = read_variant_name(r, names);
    if (!index) return Err(std::move(index.error()));
    return std::optional<size_t>{*index};
  }
  if (*peek != '{') return Err(r.error_at_peek(kExpectedValue));
  Result<size_t, json::Error> index = open_variant_object(r, names);
  if (!index) return Err(std::move(index.error()));
  // The member's value is the unit value: null and nothing else.
  peek = r.peek_token();
  if (!peek) return Err(r.error_at_peek(kEofValue));
  // {"Passed":1} fails here with a type error, whereas {"Passed":nul} gets past this test on its
  // first letter and fails in parse_ident.
  if (*peek != 'n') return Err(r.invalid_type_here("unit"));
  r.eat();
  if (json::Status s = r.parse_ident("ull"); !s) return Err(std::move(s.error()));
  if (json::Status s = close_variant_object(r); !s) return Err(std::move(s.error()));
  return std::optional<size_t>{*index};
}

// Passes `nullable` as false, so a successful result holds an index and the double dereference,
// first of the Result and then of the optional, is sound. The cast maps place to enumerator:
// "RequestChanges" is at 1 in kVerdictNames and becomes Verdict 1.
template <class E, size_t N>
Result<E, json::Error> read_unit_enum(json::Reader& r, const std::string_view (&names)[N]) {
  Result<std::optional<size_t>, json::Error> index = read_unit_variant(r, names, false);
  if (!index) return Err(std::move(index.error()));
  return static_cast<E>(**index);
}

// ---- Variants with fields (OpKind, Basis) ---------------------------------------

// Reads the body of alternative I of V at the reader, object or array form.
template <class V, size_t I>
json::Status read_body(json::Reader& r, V& out) {
  using Shape = fields::AlternativeShape<V, I>;
  using Body = typename Shape::Body;
  // The alternative is put in place before its fields are read, so the callback writes directly
  // into `out`. The reference stays good because nothing else changes the variant's alternative
  // during the read.
  Body& body = out.template emplace<I>();
  return json::read_record(r, Shape::kShape, [&](json::Reader& rr, size_t field) -> json::Status {
    // The field number from kShape indexes kFields<Body>, so both must list the body's fields in
    // the same order.
    return fields::kFields<Body>[field].read(rr, body);
  });
}

template <class V>
using BodyReader = json::Status (*)(json::Reader&, V&);

// One body reader per alternative, indexed by the variant number.
template <class V>
inline constexpr auto kBodyReaders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<BodyReader<V>, sizeof...(I)>{&read_body<V, I>...};
}(std::make_index_sequence<std::variant_size_v<V>>{});

// A variant with fields: {"Name":body}. A bare "Name" names a variant but
// carries none of its fields, and is refused without a position of its own.
template <class V>
Result<V, json::Error> read_struct_variant(json::Reader& r) {
  std::span<const std::string_view> names = fields::VariantNames<V>::kNames;
  std::optional<uint8_t> peek = r.peek_token();
  if (!peek) return Err(r.error_at_peek(kEofValue));
  if (*peek == '"') {
    // The name is looked up before the bare form is refused, so a misspelt name is reported as an
    // unknown variant and not as a missing body.
    Result<size_t, json::Error> index = read_variant_name(r, names);
    if (!index) return Err(std::move(index.error()));
    return Err(json::Error{std::string(kUnitVariantOfStructVariant), std::nullopt});
  }
  if (*peek != '{') return Err(r.error_at_peek(kExpectedValue));
  Result<size_t, json::Error> index = open_variant_object(r, names);
  if (!index) return Err(std::move(index.error()));
  V out;
  // The index comes from the names table and is not checked again, so VariantNames<V> must hold no
  // more names than V has alternatives, in the same order.
  if (json::Status s = kBodyReaders<V>[*index](r, out); !s) return Err(std::move(s.error()));
  if (json::Status s = close_variant_object(r); !s) return Err(std::move(s.error()));
  return out;
}

}  // namespace

// ---- Public decoders ----------------------------------------------------------------

bool payload_may_be_kind(std::string_view payload, std::string_view name) {
  if (payload.find('\\') != std::string_view::npos) return true;
  for (size_t at = payload.find(name); at != std::string_view::npos; at = payload.find(name, at + 1)) {
    const size_t end = at + name.size();
    // Quotes are required on both sides, so a search for BindKey matches "BindKey" but not
    // "BindKeys". A string value equal to the name matches too, which is one way true can be
    // wrong. The bounds tests keep a match at either end of the payload from reading outside it.
    if (at > 0 && payload[at - 1] == '"' && end < payload.size() && payload[end] == '"') return true;
  }
  return false;
}

Result<ViewOp, ViewError> decode_view_op(std::string_view bytes) {
  ViewOp op;
  Status<std::string> s = json::decode_whole(bytes, [&](json::Reader& r) { return read_view_op(r, op); });
  // The failure arrives as finished text, and this is where it becomes the view's own error type.
  if (!s) return Err(ViewError::decode(std::move(s.error())));
  return op;
}

Result<OpKind, json::Error> decode_op_kind(json::Reader& r) { return read_struct_variant<OpKind>(r); }

// Gives the same number decode_op_kind would use for the variant, but from a plain name, so an
// unknown name is reported without a place in the input.
Result<size_t, json::Error> op_kind_from_name(std::string_view name) { return index_of_name(name, kOpKindNames); }

Result<Basis, json::Error> decode_basis(json::Reader& r) { return read_struct_variant<Basis>(r); }

Result<std::optional<OpScope>, json::Error> decode_optional_op_scope(json::Reader& r) {
  return json::read_optional<OpScope>(r, [](json::Reader& rr) -> Result<OpScope, json::Error> {
    OpScope scope;
    json::Status s = json::read_record(rr, kOpScopeShape, [&](json::Reader& fr, size_t field) -> json::Status {
      if (field == 0) return assign(decode_content_hash(fr), scope.node);
      return assign(decode_optional_content_hash(fr), scope.head);
    });
    if (!s) return Err(std::move(s.error()));
    return scope;
  });
}

Result<std::optional<OpProvenance>, json::Error> decode_optional_op_provenance(json::Reader& r) {
  // Null is accepted here, unlike for verdicts and check statuses, and comes back as an empty
  // optional inside a successful result. The test of *index below must therefore come before the
  // cast, which dereferences both layers.
  Result<std::optional<size_t>, json::Error> index = read_unit_variant(r, kProvenanceNames, true);
  if (!index) return Err(std::move(index.error()));
  if (!*index) return std::optional<OpProvenance>{};
  return std::optional<OpProvenance>{static_cast<OpProvenance>(**index)};
}

Result<Verdict, json::Error> decode_verdict(json::Reader& r) { return read_unit_enum<Verdict>(r, kVerdictNames); }

Result<CheckStatus, json::Error> decode_check_status(json::Reader& r) {
  return read_unit_enum<CheckStatus>(r, kCheckStatusNames);
}

// For a status given as plain text instead of JSON: it shares the names table with
// decode_check_status, so both accept the same spellings and map them to the same values.
Result<CheckStatus, json::Error> check_status_from_name(std::string_view name) {
  Result<size_t, json::Error> index = index_of_name(name, kCheckStatusNames);
  if (!index) return Err(std::move(index.error()));
  return static_cast<CheckStatus>(*index);
}

Result<RefSnapshot, json::Error> decode_ref_snapshot(json::Reader& r) {
  RefSnapshot snapshot;
  json::Status s = json::read_record(r, kRefSnapshotShape, [&](json::Reader& rr, size_t field) -> json::Status {
    switch (field) {
      case 0: return read_u16(rr, snapshot.format_version);
      case 1:
        // A key given twice keeps its later value.
        return json::read_map(rr, [&](json::Reader& vr, std::string key) -> json::Status {
          // operator[] creates the entry or finds the earlier one, and the decoded hash is
          // assigned over it. A hash that fails to decode may leave a default entry behind, which
          // is harmless as the local snapshot is then discarded.
          return assign(decode_content_hash(vr), snapshot.refs[std::move(key)]);
        });
      case 2: {
        // The limit is the full 64-bit range, so no narrowing is needed, unlike in read_u16.
        Result<uint64_t, json::Error> v = rr.read_unsigned(UINT64_MAX, "u64");
        if (!v) return Err(std::move(v.error()));
        snapshot.at_seq = *v;
        return Ok{};
      }
      default: return assign(decode_optional_content_hash(rr), snapshot.prev_snapshot);
    }
  });
  if (!s) return Err(std::move(s.error()));
  return snapshot;
}

Result<Authorization, json::Error> decode_authorization(json::Reader& r) {
  Authorization authorization;
  json::Status s = json::read_record(r, kAuthorizationShape, [&](json::Reader& rr, size_t field) -> json::Status {
    switch (field) {
      case 0: return read_u16(rr, authorization.format_version);
      // Basis is a variant with fields, so this goes back through read_struct_variant on the same
      // reader and must consume exactly the {"Name":body} value before read_record goes on to the
      // next field.
      case 1: return assign(decode_basis(rr), authorization.basis);
      default: return read_hash_list(rr, authorization.approvers);
    }
  });
  if (!s) return Err(std::move(s.error()));
  return authorization;
}

}  // namespace orvel
