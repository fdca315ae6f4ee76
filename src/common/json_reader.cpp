#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byte_count.h"
#include "common/debug_string.h"
#include "common/utf8.h"

namespace orvel::json {

namespace {

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

Error missing_field(std::string_view field) {
  return Error{"missing field `" + std::string(field) + "`", std::nullopt};
}

Error duplicate_field(std::string_view field) {
  return Error{"duplicate field `" + std::string(field) + "`", std::nullopt};
}

Error invalid_length(size_t len, std::string_view expected) {
  return Error{"invalid length " + std::to_string(len) + ", expected " + std::string(expected),
               std::nullopt};
}

std::string expected_variants(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    return out;
  }
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  return Error{"unknown variant `" + std::string(found) + "`, expected " + expected_variants(names),
               std::nullopt};
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out as decimal or scientific text.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string mantissa(sci.substr(0, e));
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  std::string out = negative ? "-" : "";
  if (v == 0) return out + "0.0";
  int length = static_cast<int>(digits.size());
  // Value = 0.d1d2...dn * 10^kk, where kk is the position of the decimal point.
  int kk = exp10 + 1;
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Negative: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: return "floating point `" + format_float(n.f) + "`";
  }
  return {};
}

std::string Reader::render(const Error& e) const {
  size_t p = std::min(e.offset.value_or(pos_), in_.size());
  size_t line_start = 0;
  size_t line = 1;
  // Count line feeds before the line of P, and find where that line starts.
  std::string_view before = in_.substr(0, p);
  size_t last_nl = before.rfind('\n');
  if (last_nl != std::string_view::npos) {
    line_start = last_nl + 1;
    line += static_cast<size_t>(std::count(before.begin(), before.begin() + static_cast<ptrdiff_t>(line_start), '\n'));
  }
  return e.message + " at line " + std::to_string(line) + " column " + std::to_string(p - line_start);
}

Status Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return Err(error_at_peek(msg::kRecursionLimit));
  }
  eat();
  return Ok{};
}

Status Reader::end() {
  if (peek_token()) return Err(error_at_peek(msg::kTrailingCharacters));
  return Ok{};
}

Result<bool, Error> Reader::has_next_key(bool& first) {
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofObject));
  if (*peek == '}') return false;
  if (first) {
    first = false;
    if (*peek == '"') return true;
    return Err(error_at_peek(msg::kKeyMustBeString));
  }
  if (*peek != ',') return Err(error_at_peek(msg::kExpectedObjectCommaOrEnd));
  eat();
  peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofValue));
  if (*peek == '"') return true;
  if (*peek == '}') return Err(error_at_peek(msg::kTrailingComma));
  return Err(error_at_peek(msg::kKeyMustBeString));
}

Status Reader::object_colon() {
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofObject));
  if (*peek != ':') return Err(error_at_peek(msg::kExpectedColon));
  eat();
  return Ok{};
}

Status Reader::end_object() {
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofObject));
  if (*peek == '}') {
    eat();
    return Ok{};
  }
  if (*peek == ',') return Err(error_at_peek(msg::kTrailingComma));
  return Err(error_at_peek(msg::kTrailingCharacters));
}

Status Reader::end_list() {
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofList));
  if (*peek == ']') {
    eat();
    return Ok{};
  }
  if (*peek == ',') {
    eat();
    std::optional<uint8_t> next = peek_token();
    if (next && *next == ']') return Err(error_at_peek(msg::kTrailingComma));
    return Err(error_at_peek(msg::kTrailingCharacters));
  }
  return Err(error_at_peek(msg::kTrailingCharacters));
}

Result<bool, Error> Reader::has_next_element(bool& first) {
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofList));
  if (*peek == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*peek != ',') return Err(error_at_peek(msg::kExpectedListCommaOrEnd));
  eat();
  peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofValue));
  if (*peek == ']') return Err(error_at_peek(msg::kTrailingComma));
  return true;
}

// ---- Strings -----------------------------------------------------------------

Result<std::string_view, Error> Reader::parse_string() { return parse_string_checked(true); }

Result<std::string_view, Error> Reader::parse_string_bytes() { return parse_string_checked(false); }

Result<std::string_view, Error> Reader::parse_string_checked(bool utf8) {
  eat();  // the opening quote
  size_t start = pos_;
  bool copied = false;
  scratch_.clear();
  while (true) {
    skip_to_string_special();
    if (pos_ == in_.size()) return Err(error_here(msg::kEofString));
    uint8_t c = static_cast<uint8_t>(in_[pos_]);
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = in_.substr(start, pos_ - start);
      } else {
        scratch_.append(in_.substr(start, pos_ - start));
        result = scratch_;
      }
      ++pos_;
      if (utf8 && !utf8_valid(result)) return Err(error_here(msg::kInvalidCodePoint));
      return result;
    }
    if (c == '\\') {
      scratch_.append(in_.substr(start, pos_ - start));
      copied = true;
      ++pos_;
      if (Status s = parse_escape(scratch_); !s) return Err(std::move(s.error()));
      start = pos_;
      continue;
    }
    ++pos_;
    return Err(error_here(msg::kControlCharacter));
  }
}

Status Reader::parse_escape(std::string& scratch) {
  if (pos_ >= in_.size()) return Err(error_here(msg::kEofString));
  char c = in_[pos_++];
  switch (c) {
    case '"': scratch.push_back('"'); break;
    case '\\': scratch.push_back('\\'); break;
    case '/': scratch.push_back('/'); break;
    case 'b': scratch.push_back('\b'); break;
    case 'f': scratch.push_back('\f'); break;
    case 'n': scratch.push_back('\n'); break;
    case 'r': scratch.push_back('\r'); break;
    case 't': scratch.push_back('\t'); break;
    case 'u': return parse_unicode_escape(scratch);
    default: return Err(error_here(msg::kInvalidEscape));
  }
  return Ok{};
}

Result<uint16_t, Error> Reader::decode_hex_escape() {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return Err(error_here(msg::kEofString));
  }
  int v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int d = 0;
    uint8_t c = static_cast<uint8_t>(in_[pos_ + static_cast<size_t>(i)]);
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else ok = false;
    v = (v << 4) | d;
  }
  pos_ += 4;
  if (!ok) return Err(error_here(msg::kInvalidEscape));
  return static_cast<uint16_t>(v);
}

Status Reader::parse_unicode_escape(std::string& scratch) {
  Result<uint16_t, Error> first = decode_hex_escape();
  if (!first) return Err(std::move(first.error()));
  uint32_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF) return Err(error_here(msg::kLoneLeadingSurrogate));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(scratch, n);
    return Ok{};
  }
  // A leading surrogate must be followed by \u and a trailing surrogate.
  if (pos_ >= in_.size()) return Err(error_here(msg::kEofString));
  if (in_[pos_] != '\\') {
    ++pos_;
    return Err(error_here(msg::kUnexpectedEndOfHexEscape));
  }
  ++pos_;
  if (pos_ >= in_.size()) return Err(error_here(msg::kEofString));
  if (in_[pos_] != 'u') {
    ++pos_;
    return Err(error_here(msg::kUnexpectedEndOfHexEscape));
  }
  ++pos_;
  Result<uint16_t, Error> second = decode_hex_escape();
  if (!second) return Err(std::move(second.error()));
  uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return Err(error_here(msg::kLoneLeadingSurrogate));
  append_utf8(scratch, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return Ok{};
}

Status Reader::ignore_string() {
  while (true) {
    skip_to_string_special();
    if (pos_ == in_.size()) return Err(error_here(msg::kEofString));
    uint8_t c = static_cast<uint8_t>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return Ok{};
    }
    if (c == '\\') {
      ++pos_;
      if (Status s = ignore_escape(); !s) return s;
      continue;
    }
    return Err(error_here(msg::kControlCharacter));
  }
}

Status Reader::ignore_escape() {
  if (pos_ >= in_.size()) return Err(error_here(msg::kEofString));
  char c = in_[pos_++];
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return Ok{};
    case 'u': {
      Result<uint16_t, Error> v = decode_hex_escape();
      if (!v) return Err(std::move(v.error()));
      return Ok{};
    }
    default:
      return Err(error_here(msg::kInvalidEscape));
  }
}

Result<std::string_view, Error> Reader::read_str(std::string_view expected) {
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofValue));
  if (*peek != '"') return Err(invalid_type_here(expected));
  return parse_string();
}

Status Reader::read_string(std::string& out, std::string_view expected) {
  Result<std::string_view, Error> s = read_str(expected);
  if (!s) return Err(std::move(s.error()));
  out.assign(s->data(), s->size());
  return Ok{};
}

Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return Err(error_here(msg::kEofValue));
    char c = in_[pos_++];
    if (c != expected) return Err(error_here(msg::kExpectedIdent));
  }
  return Ok{};
}

// ---- Numbers -----------------------------------------------------------------

Result<Number, Error> Reader::parse_number() {
  size_t start = pos_;
  bool positive = true;
  if (peek_or_null() == '-') {
    positive = false;
    ++pos_;
  }
  if (pos_ >= in_.size()) return Err(error_here(msg::kEofValue));
  uint8_t c = static_cast<uint8_t>(in_[pos_++]);
  uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    if (is_digit(peek_or_null())) return Err(error_at_peek(msg::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = c - '0';
    while (is_digit(peek_or_null())) {
      uint64_t digit = peek_or_null() - '0';
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return Err(error_here(msg::kInvalidNumber));
  }
  bool is_float = overflow;
  if (peek_or_null() == '.') {
    is_float = true;
    ++pos_;
    if (!is_digit(peek_or_null())) {
      if (pos_ < in_.size()) return Err(error_at_peek(msg::kInvalidNumber));
      return Err(error_at_peek(msg::kEofValue));
    }
    while (is_digit(peek_or_null())) ++pos_;
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    is_float = true;
    ++pos_;
    if (peek_or_null() == '+' || peek_or_null() == '-') ++pos_;
    if (pos_ >= in_.size()) return Err(error_here(msg::kEofValue));
    if (!is_digit(static_cast<uint8_t>(in_[pos_++]))) return Err(error_here(msg::kInvalidNumber));
    while (is_digit(peek_or_null())) ++pos_;
  }
  Number n{};
  if (is_float) {
    std::string text(in_.substr(start, pos_ - start));
    double v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return Err(error_here(msg::kNumberOutOfRange));
    n.kind = Number::Kind::Float;
    n.f = v;
    return n;
  }
  if (positive) {
    n.kind = Number::Kind::Unsigned;
    n.u = significand;
    return n;
  }
  // Negative: an integer when it fits, a float for -0 and beyond the range.
  if (significand == 0 || significand > uint64_t{1} << 63) {
    n.kind = Number::Kind::Float;
    n.f = -static_cast<double>(significand);
    return n;
  }
  n.kind = Number::Kind::Negative;
  n.i = significand == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(significand);
  return n;
}

Result<uint64_t, Error> Reader::read_unsigned(uint64_t max, std::string_view expected) {
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofValue));
  if (*peek != '-' && !is_digit(*peek)) return Err(invalid_type_here(expected));
  Result<Number, Error> n = parse_number();
  if (!n) return Err(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= max) return n->u;
      return Err(error_here("invalid value: " + describe_number(*n) + ", expected " + std::string(expected)));
    case Number::Kind::Negative:
      return Err(error_here("invalid value: " + describe_number(*n) + ", expected " + std::string(expected)));
    case Number::Kind::Float:
      return Err(error_here(invalid_type_text(describe_number(*n), expected)));
  }
  return Err(error_here(msg::kInvalidNumber));
}

Result<bool, Error> Reader::read_bool() {
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofValue));
  if (*peek == 't') {
    eat();
    if (Status s = parse_ident("rue"); !s) return Err(std::move(s.error()));
    return true;
  }
  if (*peek == 'f') {
    eat();
    if (Status s = parse_ident("alse"); !s) return Err(std::move(s.error()));
    return false;
  }
  return Err(invalid_type_here("a boolean"));
}

Result<bool, Error> Reader::read_null_if_present() {
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofValue));
  if (*peek != 'n') return false;
  eat();
  if (Status s = parse_ident("ull"); !s) return Err(std::move(s.error()));
  return true;
}

Status Reader::read_byte_array(std::string& out) {
  out.clear();
  std::optional<uint8_t> peek = peek_token();
  if (!peek) return Err(error_at_peek(msg::kEofValue));
  if (*peek != '[') return Err(invalid_type_here("a sequence"));
  // Fast path for the compact form every writer of this system produces:
  // "[" then numbers 0-255 without leading zeros, separated by single commas,
  // then "]". Anything else falls back to the general rules below, which give
  // the same result or the exact refusal.
  if (remaining_depth_ > 1) {
    const char* p = in_.data() + pos_ + 1;
    const char* end = in_.data() + in_.size();
    // In the compact form the array holds one byte more than the commas
    // before its closing bracket: size the output to exactly that (not a
    // bound from the rest of the input, which made every 32-byte digest of a
    // long record ask the allocator for hundreds of bytes) and write the
    // bytes in place. A fall back clears it again.
    const void* close = std::memchr(p, ']', static_cast<size_t>(end - p));
    bool ok = false;
    if (close && p == close) {
      ok = true;
      ++p;
    } else if (close) {
      const char* const bracket = static_cast<const char*>(close);
      out.resize(count_byte(std::string_view(p, static_cast<size_t>(bracket - p)), ',') + 1);
      char* w = out.data();
      char* const w_end = w + out.size();
      // Each number ends before the bracket, so p + 3 <= bracket + 1 holds
      // for every byte read below while p < bracket.
      while (p < bracket && w < w_end) {
        unsigned v = static_cast<unsigned char>(p[0]) - '0';
        if (v > 9) break;
        const char* q = p + 1;
        if (v != 0) {
          if (unsigned d1 = static_cast<unsigned char>(*q) - '0'; d1 <= 9) {
            v = v * 10 + d1;
            ++q;
            if (unsigned d2 = static_cast<unsigned char>(*q) - '0'; d2 <= 9) {
              v = v * 10 + d2;
              ++q;
            }
          }
        }
        if (v > 255) break;
        *w++ = static_cast<char>(v);
        if (*q == ',') {
          p = q + 1;
          continue;
        }
        if (q == bracket && w == w_end) {
          p = q + 1;
          ok = true;
        }
        break;
      }
    }
    if (ok) {
      pos_ = static_cast<size_t>(p - in_.data());
      return Ok{};
    }
    out.clear();
  }
  return read_list(*this, [&](Reader& r) -> Status {
    Result<uint64_t, Error> v = r.read_unsigned(255, "u8");
    if (!v) return Err(std::move(v.error()));
    out.push_back(static_cast<char>(*v));
    return Ok{};
  });
}

// ---- Describing a value of the wrong type -----------------------------------

Error Reader::invalid_type_here(std::string_view expected) {
  uint8_t c = peek_or_null();
  switch (c) {
    case 'n':
      eat();
      if (Status s = parse_ident("ull"); !s) return std::move(s.error());
      return error_here(invalid_type_text("null", expected));
    case 't':
      eat();
      if (Status s = parse_ident("rue"); !s) return std::move(s.error());
      return error_here(invalid_type_text("boolean `true`", expected));
    case 'f':
      eat();
      if (Status s = parse_ident("alse"); !s) return std::move(s.error());
      return error_here(invalid_type_text("boolean `false`", expected));
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Result<Number, Error> n = parse_number();
      if (!n) return std::move(n.error());
      return error_here(invalid_type_text(describe_number(*n), expected));
    }
    case '"': {
      Result<std::string_view, Error> s = parse_string();
      if (!s) return std::move(s.error());
      std::string found = "string ";
      append_debug_quoted(found, *s);
      return error_here(invalid_type_text(found, expected));
    }
    case '[': return error_here(invalid_type_text("sequence", expected));
    case '{': return error_here(invalid_type_text("map", expected));
    default: return error_at_peek(msg::kExpectedValue);
  }
}

// ---- Skipping ------------------------------------------------------------------

Status Reader::ignore_integer() {
  uint8_t c = peek_or_null();
  if (pos_ < in_.size()) ++pos_;
  if (c == '0') {
    if (is_digit(peek_or_null())) return Err(error_at_peek(msg::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) ++pos_;
  } else {
    return Err(error_here(msg::kInvalidNumber));
  }
  uint8_t n = peek_or_null();
  if (n == '.') return ignore_decimal();
  if (n == 'e' || n == 'E') return ignore_exponent();
  return Ok{};
}

Status Reader::ignore_decimal() {
  ++pos_;
  bool digit = false;
  while (is_digit(peek_or_null())) {
    ++pos_;
    digit = true;
  }
  if (!digit) return Err(error_at_peek(msg::kInvalidNumber));
  uint8_t n = peek_or_null();
  if (n == 'e' || n == 'E') return ignore_exponent();
  return Ok{};
}

Status Reader::ignore_exponent() {
  ++pos_;
  uint8_t s = peek_or_null();
  if (s == '+' || s == '-') ++pos_;
  uint8_t c = peek_or_null();
  if (pos_ < in_.size()) ++pos_;
  if (!is_digit(c)) return Err(error_here(msg::kInvalidNumber));
  while (is_digit(peek_or_null())) ++pos_;
  return Ok{};
}

Status Reader::skip_value() {
  // Open arrays and objects are kept on an explicit stack, so hostile nesting
  // costs one byte of memory per level and never the call stack.
  std::vector<uint8_t> stack;
  while (true) {
    std::optional<uint8_t> peek = peek_token();
    if (!peek) return Err(error_at_peek(msg::kEofValue));
    bool opened = false;
    switch (*peek) {
      case 'n': eat(); if (Status s = parse_ident("ull"); !s) return s; break;
      case 't': eat(); if (Status s = parse_ident("rue"); !s) return s; break;
      case 'f': eat(); if (Status s = parse_ident("alse"); !s) return s; break;
      case '-': eat(); if (Status s = ignore_integer(); !s) return s; break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (Status s = ignore_integer(); !s) return s;
        break;
      case '"': eat(); if (Status s = ignore_string(); !s) return s; break;
      case '[': case '{':
        stack.push_back(*peek);
        eat();
        opened = true;
        break;
      default: return Err(error_at_peek(msg::kExpectedValue));
    }
    if (stack.empty()) return Ok{};
    // After a value (or just after an opening bracket): close finished
    // containers until one wants another element.
    bool accept_comma = !opened;
    while (true) {
      uint8_t frame = stack.back();
      std::optional<uint8_t> next = peek_token();
      if (!next) return Err(error_at_peek(frame == '[' ? msg::kEofList : msg::kEofObject));
      if (accept_comma && *next == ',') {
        eat();
        break;
      }
      if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        if (stack.empty()) return Ok{};
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        return Err(error_at_peek(frame == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
      break;
    }
    if (stack.back() == '{') {
      std::optional<uint8_t> next = peek_token();
      if (!next) return Err(error_at_peek(msg::kEofObject));
      if (*next != '"') return Err(error_at_peek(msg::kKeyMustBeString));
      eat();
      if (Status s = ignore_string(); !s) return s;
      next = peek_token();
      if (!next) return Err(error_at_peek(msg::kEofObject));
      if (*next != ':') return Err(error_at_peek(msg::kExpectedColon));
      eat();
    }
  }
}

}  // namespace orvel::json
