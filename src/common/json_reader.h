// A JSON pull reader over bytes, for the decoders of byte-exact records.
//
// The decoders of ops, log entries, hashes and witnesses read straight from the
// payload bytes with no intermediate value. Their refusals reach clients word
// for word, so this reader fixes both the texts and the positions:
//
//   "{message} at line {line} column {column}"
//
// From a byte offset P: line is 1 plus the line feeds before P; column is the
// number of bytes between the last line feed before P (or the start) and P.
//
// Two kinds of position:
//   - `error_at_peek`: a fault found in the next byte before taking it; P is
//     that byte's offset plus one (at most the input length), so the column of
//     an unexpected byte is its 1-based column.
//   - `error_here`: P is the current offset (just after what was read).
// Errors raised by record logic (missing or duplicate field, short array, a
// bare name of a variant with fields) carry no position; the innermost record
// decoder that encloses them gives them the offset at which it stands after
// trying to close its object or array (`fix_position`).
//
// Nesting: every object or array opened while decoding a value counts one
// level; the 128th level is refused with "recursion limit exceeded". Values
// skipped as unknown members are read without recursion and without counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel::json {

struct Error {
  std::string message;
  // Byte offset the position is computed from; absent until fixed.
  std::optional<size_t> offset;
};

using Status = orvel::Status<Error>;

// The texts of the reader's own refusals.
namespace msg {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace msg

// Record-level refusals, raised without a position.
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error invalid_length(size_t len, std::string_view expected);
Error unknown_variant(std::string_view found, std::span<const std::string_view> names);
// "unknown variant" expectation text for a list of names: two names as
// "`A` or `B`", three or more as "one of `A`, `B`, `C`".
std::string expected_variants(std::span<const std::string_view> names);

// A JSON number as read from the input.
struct Number {
  enum class Kind { Unsigned, Negative, Float } kind;
  uint64_t u = 0;  // Unsigned
  int64_t i = 0;   // Negative
  double f = 0;    // Float
};

// How the first placeholder of "invalid type: {}, expected {}" describes a number.
std::string describe_number(const Number& n);
// Shortest text that reads back to the same double, always with a decimal
// point or an exponent: 1.0, -0.0, 1.5e-7, 1e100.
std::string format_float(double v);

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // ---- Position and errors -------------------------------------------------
  size_t offset() const { return pos_; }
  std::string_view input() const { return in_; }
  Error error_here(std::string_view message) const { return Error{std::string(message), pos_}; }
  Error error_at_peek(std::string_view message) const {
    return Error{std::string(message), pos_ + 1 < in_.size() ? pos_ + 1 : in_.size()};
  }
  // Gives a position-less error the current offset.
  Error fix_position(Error e) const {
    if (!e.offset) e.offset = pos_;
    return e;
  }
  // "{} at line {} column {}" for an error (a position-less one at the current offset).
  std::string render(const Error& e) const;

  // ---- Tokens --------------------------------------------------------------
  // Skips white space and returns the next byte without taking it, or nothing at the end.
  std::optional<uint8_t> peek_token() {
    while (pos_ < in_.size()) {
      uint8_t c = static_cast<uint8_t>(in_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return std::nullopt;
  }
  void eat() { ++pos_; }

  // Opens one nesting level at the current '{' or '[' (not yet taken) and takes it.
  Status enter();
  void leave() { ++remaining_depth_; }

  // After a value of the outermost record: only white space may follow.
  Status end();

  // Object and array punctuation, with the reader's refusals.
  // has_next_key: true when a key string follows (the opening quote not yet taken).
  Result<bool, Error> has_next_key(bool& first);
  Status object_colon();
  // end_object / end_list take the closing brace or bracket.
  Status end_object();
  Status end_list();
  // has_next_element: true when another element follows.
  Result<bool, Error> has_next_element(bool& first);

  // ---- Scalars ---------------------------------------------------------------
  // The string at the current '"' (not yet taken), escapes resolved, UTF-8 checked.
  // The result may point into the input or into the reader's scratch buffer; it
  // is valid until the next string is read.
  Result<std::string_view, Error> parse_string();
  // The same without the UTF-8 check, for a caller that refuses such bytes
  // itself and names the value it refused (a ref name in a push).
  Result<std::string_view, Error> parse_string_bytes();
  // A string value; anything else is refused as "invalid type: ..., expected {expected}".
  Result<std::string_view, Error> read_str(std::string_view expected = "a string");
  Status read_string(std::string& out, std::string_view expected = "a string");
  // An unsigned integer not above `max`; `expected` names the type ("u8", "u16", "u32", "u64").
  Result<uint64_t, Error> read_unsigned(uint64_t max, std::string_view expected);
  Result<bool, Error> read_bool();
  // null: takes it and returns true; any other value: returns false, nothing taken.
  // At the end of the input: "EOF while parsing a value".
  Result<bool, Error> read_null_if_present();
  // Reads a number at the current byte ('-' or a digit).
  Result<Number, Error> parse_number();
  // A list of byte values (0-255), the JSON form of byte strings.
  Status read_byte_array(std::string& out);

  // Skips one well-formed value of any kind, without recursion and without
  // counting nesting.
  Status skip_value();

  // The error for a value of the wrong type: describes the value found (taking
  // scalars, not arrays or objects) and positions it by the rules above.
  Error invalid_type_here(std::string_view expected);

  Status parse_ident(std::string_view rest);

 private:
  Result<std::string_view, Error> parse_string_checked(bool utf8);
  Status parse_escape(std::string& scratch);
  Status parse_unicode_escape(std::string& scratch);
  Result<uint16_t, Error> decode_hex_escape();
  Status ignore_string();
  Status ignore_escape();
  Status ignore_integer();
  Status ignore_decimal();
  Status ignore_exponent();
  // Advances to the next quote, backslash or control character inside a string.
  void skip_to_string_special() {
    while (pos_ < in_.size()) {
      uint8_t c = static_cast<uint8_t>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++pos_;
    }
  }
  uint8_t peek_or_null() const { return pos_ < in_.size() ? static_cast<uint8_t>(in_[pos_]) : 0; }

  std::string_view in_;
  size_t pos_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
};

// Shape of a record decoded from its object form (members by name, any order)
// or its array form (fields in declaration order).
struct FieldSpec {
  std::string_view name;
  // Object form: a missing member is refused ("missing field `{}`").
  bool required;
  // Array form: the array must hold a value in this place ("invalid length").
  bool array_required;
};

struct RecordShape {
  std::string_view expecting;      // "struct ViewOp"
  std::string_view expecting_len;  // "struct ViewOp with 5 elements"
  std::span<const FieldSpec> fields;
};

// Reads one field's value into the record being built; `index` is the field's
// position in the shape. Fields not read keep their defaults.
template <class F>
concept FieldReader = requires(F f, Reader& r, size_t i) {
  { f(r, i) } -> std::same_as<Status>;
};

// Finds a field by name; -1 for an unknown key.
inline int find_field(std::span<const FieldSpec> fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name.size() == key.size() && fields[i].name == key) return static_cast<int>(i);
  return -1;
}

// Walks the members of the object at the reader (its '{' not yet taken):
// `on_member(reader, key)` is called with each key (escapes resolved) before
// its colon and must read the colon and the value; `on_end()` runs at the
// closing brace. A position-less failure takes the offset at which the reader
// stands after trying to close the object.
template <class OnMember, class OnEnd>
Status walk_object(Reader& r, OnMember&& on_member, OnEnd&& on_end) {
  if (Status s = r.enter(); !s) return s;
  std::optional<Error> failure;
  bool first = true;
  while (true) {
    Result<bool, Error> more = r.has_next_key(first);
    if (!more) {
      failure = std::move(more.error());
      break;
    }
    if (!*more) {
      if (Status s = on_end(); !s) failure = std::move(s.error());
      break;
    }
    Result<std::string_view, Error> key = r.parse_string();
    if (!key) {
      failure = std::move(key.error());
      break;
    }
    if (Status s = on_member(r, *key); !s) {
      failure = std::move(s.error());
      break;
    }
  }
  r.leave();
  Status closed = r.end_object();
  if (failure) return Err(r.fix_position(std::move(*failure)));
  return closed;
}

// Walks the elements of the array at the reader (its '[' not yet taken):
// `on_element(reader, index)` reads each element, for at most `max_elements`
// elements; `on_short(index)` runs when the array closes before that many
// (for an unbounded list it is never called). Positions as in walk_object.
template <class OnElement, class OnShort>
Status walk_array(Reader& r, size_t max_elements, OnElement&& on_element, OnShort&& on_short) {
  if (Status s = r.enter(); !s) return s;
  std::optional<Error> failure;
  bool first = true;
  for (size_t i = 0; i < max_elements; ++i) {
    Result<bool, Error> more = r.has_next_element(first);
    if (!more) {
      failure = std::move(more.error());
      break;
    }
    if (!*more) {
      if (Status s = on_short(i); !s) failure = std::move(s.error());
      break;
    }
    if (Status s = on_element(r, i); !s) {
      failure = std::move(s.error());
      break;
    }
  }
  r.leave();
  Status closed = r.end_list();
  if (failure) return Err(r.fix_position(std::move(*failure)));
  return closed;
}

// Decodes a record at the reader, by the common rules: unknown members
// skipped, repeated members refused, the first missing required member in
// declaration order refused, short arrays refused, and position-less errors
// positioned where the record's closing brace or bracket leaves the reader.
template <FieldReader F>
Status read_record(Reader& r, const RecordShape& shape, F&& read_field) {
  std::optional<uint8_t> peek = r.peek_token();
  if (!peek) return Err(r.error_at_peek(msg::kEofValue));
  if (*peek == '{') {
    uint64_t seen = 0;
    return walk_object(
        r,
        [&](Reader& rr, std::string_view key) -> Status {
          int idx = find_field(shape.fields, key);
          if (idx < 0) {
            if (Status s = rr.object_colon(); !s) return s;
            return rr.skip_value();
          }
          // A repeated member is refused before its value is read.
          if ((seen >> idx) & 1) return Err(duplicate_field(shape.fields[static_cast<size_t>(idx)].name));
          if (Status s = rr.object_colon(); !s) return s;
          if (Status s = read_field(rr, static_cast<size_t>(idx)); !s) return s;
          seen |= uint64_t{1} << idx;
          return Ok{};
        },
        [&]() -> Status {
          for (size_t i = 0; i < shape.fields.size(); ++i)
            if (shape.fields[i].required && !((seen >> i) & 1)) return Err(missing_field(shape.fields[i].name));
          return Ok{};
        });
  }
  if (*peek == '[') {
    // Places left off at the end keep their defaults; the first required one
    // among them is refused, named by its place.
    return walk_array(
        r, shape.fields.size(), [&](Reader& rr, size_t i) { return read_field(rr, i); },
        [&](size_t i) -> Status {
          for (size_t j = i; j < shape.fields.size(); ++j)
            if (shape.fields[j].array_required) return Err(invalid_length(j, shape.expecting_len));
          return Ok{};
        });
  }
  return Err(r.invalid_type_here(shape.expecting));
}

// Reads a list: `read_element` is called once per element.
template <class F>
Status read_list(Reader& r, F&& read_element, std::string_view expected = "a sequence") {
  std::optional<uint8_t> peek = r.peek_token();
  if (!peek) return Err(r.error_at_peek(msg::kEofValue));
  if (*peek != '[') return Err(r.invalid_type_here(expected));
  return walk_array(
      r, SIZE_MAX, [&](Reader& rr, size_t) { return read_element(rr); }, [](size_t) -> Status { return Ok{}; });
}

// Reads an object used as a map: `read_entry(reader, key)` reads the value.
template <class F>
Status read_map(Reader& r, F&& read_entry, std::string_view expected = "a map") {
  std::optional<uint8_t> peek = r.peek_token();
  if (!peek) return Err(r.error_at_peek(msg::kEofValue));
  if (*peek != '{') return Err(r.invalid_type_here(expected));
  return walk_object(
      r,
      [&](Reader& rr, std::string_view key) -> Status {
        std::string owned(key);
        if (Status s = rr.object_colon(); !s) return s;
        return read_entry(rr, std::move(owned));
      },
      []() -> Status { return Ok{}; });
}

// An optional value: null gives nothing; anything else is read by `read`,
// which returns Result<T, Error>.
template <class T, class F>
Result<std::optional<T>, Error> read_optional(Reader& r, F&& read) {
  Result<bool, Error> null = r.read_null_if_present();
  if (!null) return Err(std::move(null.error()));
  if (*null) return std::optional<T>{};
  Result<T, Error> value = read(r);
  if (!value) return Err(std::move(value.error()));
  return std::optional<T>{std::move(*value)};
}

// The same into a field: null resets it; anything else is read by
// `read_into(reader, value)`, which returns Status.
template <class T, class F>
Status read_optional_into(Reader& r, std::optional<T>& out, F&& read_into) {
  Result<bool, Error> null = r.read_null_if_present();
  if (!null) return Err(std::move(null.error()));
  if (*null) {
    out.reset();
    return Ok{};
  }
  return read_into(r, out.emplace());
}

// Reads a whole input as one value with `read_value`, then requires that only
// white space follows. Returns the rendered refusal text on failure.
template <class F>
orvel::Status<std::string> decode_whole(std::string_view input, F&& read_value) {
  Reader r(input);
  Status s = read_value(r);
  if (s) s = r.end();
  if (!s) return Err(r.render(s.error()));
  return Ok{};
}

}  // namespace orvel::json
