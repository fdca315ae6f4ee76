/*
 * Checks the JSON reader by the exact text of its refusals, line and column included, and by the
 * values it yields. Most cases decode one small record through decode_abc, which runs read_abc
 * under decode_whole and turns the outcome into a string, so that a table of inputs and expected
 * texts covers both success and failure. The remaining tests cover very deep nesting, float
 * formatting, the wording of variant lists and byte arrays.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::json {
namespace {

// A small record used to exercise the generic record rules: {"a": u16, "b": text, "c": optional u32}.
struct Abc {
  uint16_t a = 0;
  std::string b;
  // Stays empty both when the member is left out and when it is null.
  std::optional<uint32_t> c;
};

// The order here matters twice: a field's index is the number that read_abc switches on, and the
// array form gives its values in this order, as in `[1,"x",null]`.
constexpr FieldSpec kAbcFields[] = {{"a", true, true}, {"b", true, true}, {"c", false, false}};
// The first text appears when the value is of the wrong type, the second when an array has too few
// elements, as in `invalid length 1, expected struct Abc with 3 elements`.
constexpr RecordShape kAbc{"struct Abc", "struct Abc with 3 elements", kAbcFields};

// read_record handles the record's syntax and calls back with the index of each known field; the
// callback must read exactly that field's value from the reader. An error returned from it carries
// the refusal text out to the caller.
Status read_abc(Reader& r, Abc& out) {
  return read_record(r, kAbc, [&](Reader& rr, size_t field) -> Status {
    switch (field) {
      case 0: {
        auto v = rr.read_unsigned(65535, "u16");
        if (!v) return Err(std::move(v.error()));
        // The bound given to read_unsigned makes this cast lossless: 70000 is refused before it
        // gets here.
        out.a = static_cast<uint16_t>(*v);
        return Ok{};
      }
      case 1: return rr.read_string(out.b);
      default: {
        // null is tried first. If it is there it is consumed and c stays empty; otherwise the
        // value must be a number that fits 32 bits.
        auto null = rr.read_null_if_present();
        if (!null) return Err(std::move(null.error()));
        if (*null) return Ok{};
        auto v = rr.read_unsigned(UINT32_MAX, "u32");
        if (!v) return Err(std::move(v.error()));
        out.c = static_cast<uint32_t>(*v);
        return Ok{};
      }
    }
  });
}

// Gives `ok` or the refusal text.
std::string decode_abc(std::string_view text, Abc* out = nullptr) {
  Abc abc;
  // decode_whole also refuses anything but whitespace after the record, as in the `trailing
  // characters` case.
  auto s = decode_whole(text, [&](Reader& r) { return read_abc(r, abc); });
  // The record is copied out even after a refusal, when it may be only partly filled, so callers
  // check the returned text before they use it.
  if (out) *out = abc;
  return s ? "ok" : s.error();
}

struct Case {
  // A plain C string ends at its first NUL, so an input with a NUL byte inside cannot go in this
  // table.
  const char* input;
  const char* expected;
};

TEST(JsonRecord, RefusalTextsAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {R"({"a":1,"b":"x"})", "ok"},
      {R"({"a":1})", "missing field `b` at line 1 column 7"},
      {R"({})", "missing field `a` at line 1 column 2"},
      {R"({"b":"x"} )", "missing field `a` at line 1 column 9"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"a" :2})", "duplicate field `a` at line 1 column 11"},
      {R"({"c":null,"c":null})", "duplicate field `c` at line 1 column 13"},
      {R"({"a":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 10"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 7"},
      {R"({"a":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 8"},
      {R"({"a":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 7"},
      {R"({"a":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 8"},
      {R"({"a":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 column 25"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":-x})", "invalid number at line 1 column 7"},
      {R"({"a":1e})", "invalid number at line 1 column 8"},
      {R"({"a":1e999})", "number out of range at line 1 column 10"},
      {R"({"a":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 8"},
      {R"({"a":true})", "invalid type: boolean `true`, expected u16 at line 1 column 9"},
      {R"({"a":null})", "invalid type: null, expected u16 at line 1 column 9"},
      {R"({"a":[1]})", "invalid type: sequence, expected u16 at line 1 column 5"},
      {R"({"a":{}})", "invalid type: map, expected u16 at line 1 column 5"},
      {R"({"a":nul})", "expected ident at line 1 column 9"},
      {R"({"a":x})", "expected value at line 1 column 6"},
      {R"({"a":1,"b":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"a":1,"b":"x",})", "trailing comma at line 1 column 16"},
      {R"({"a":1 "b":"x"})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a)", "EOF while parsing a string at line 1 column 3"},
      {R"({"a":1,"b":"x"} x)", "trailing characters at line 1 column 17"},
      {"{\"a\":1,\"b\":\"x\"}\n \t\r", "ok"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Abc at line 1 column 5"},
      {R"(5)", "invalid type: integer `5`, expected struct Abc at line 1 column 1"},
      // Array form.
      {R"([1,"x"])", "ok"},
      {R"([1,"x",null])", "ok"},
      {R"([1])", "invalid length 1, expected struct Abc with 3 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Abc with 3 elements at line 1 column 2"},
      {R"([1,"x",2,3])", "trailing characters at line 1 column 10"},
      {R"([1,"x",2,])", "trailing comma at line 1 column 10"},
      {R"([1,"x",])", "trailing comma at line 1 column 8"},
      {R"([1 "x"])", "expected `,` or `]` at line 1 column 4"},
      {R"([1,)", "EOF while parsing a value at line 1 column 3"},
      {R"([1)", "EOF while parsing a list at line 1 column 2"},
      // Unknown members are read whole and dropped.
      {R"({"a":1,"zz":[1,{"q":[true,false,null]},"s\u00e9"],"b":"x"})", "ok"},
      {R"({"a":1,"zz":[1,],"b":"x"})", "expected value at line 1 column 16"},
      {R"({"a":1,"zz":{"q" 1},"b":"x"})", "expected `:` at line 1 column 18"},
      {R"({"a":1,"zz":[1 2],"b":"x"})", "expected `,` or `]` at line 1 column 16"},
      {R"({"a":1,"zz":-,"b":"x"})", "invalid number at line 1 column 14"},
      // Strings.
      {R"({"a":1,"b":"\q"})", "invalid escape at line 1 column 14"},
      {R"({"a":1,"b":"\u12"})", "invalid escape at line 1 column 18"},
      {R"({"a":1,"b":"\u12)", "EOF while parsing a string at line 1 column 16"},
      {R"({"a":1,"b":"\ud800"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"a":1,"b":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"a":1,"b":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {"{\"a\":1,\"b\":\"x\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"{\"a\":1,\"b\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
      {"{\"a\":1,\n\"b\":\n5}", "invalid type: integer `5`, expected a string at line 3 column 1"},
  };
  // The number cases show where integers end: -0 and 18446744073709551616, one more than 64 bits
  // hold, are reported as floating point and so fail by type, while -1 and 70000 fail by value. A
  // trailing comma has its own text in the record itself, but inside an unknown member's array it
  // gives `expected value`.
  for (const Case& c : cases) {
    EXPECT_EQ(decode_abc(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonRecord, DefaultsAndEscapes) {
  Abc abc;
  ASSERT_EQ(decode_abc(R"({"b":"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","a":7})", &abc), "ok");
  EXPECT_EQ(abc.a, 7);
  EXPECT_EQ(abc.b, "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FALSE(abc.c.has_value());
  // 4294967295 is the largest value 32 bits hold; one more is refused below, at column 6 + 10 =
  // 16, its last digit.
  ASSERT_EQ(decode_abc(R"([0,"",4294967295])", &abc), "ok");
  EXPECT_EQ(abc.c, 4294967295u);
  EXPECT_EQ(decode_abc(R"([0,"",4294967296])"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 16");
}

TEST(JsonRecord, DeepNestingInUnknownMemberIsSkippedWithoutRecursion) {
  // About a million levels: one stack frame for each would be likely to exhaust the stack, so the
  // reader has to track open brackets by other means.
  const size_t depth = 1 << 20;
  std::string input = R"({"a":1,"b":"x","deep":)";
  input.append(depth, '[');
  input.append(depth, ']');
  input += "}";
  EXPECT_EQ(decode_abc(input), "ok");
  // Unclosed: refused cleanly at the end of the input.
  std::string open = R"({"a":1,"b":"x","deep":)";
  open.append(depth, '[');
  // The input is a single line, so the column equals its length: 22 bytes before the brackets plus
  // 1,048,576 of them.
  EXPECT_EQ(decode_abc(open), "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
}

// A whole number keeps `.0`, so it cannot be mistaken for an integer in a refusal text, and
// negative zero keeps its sign. The cases fix where the exponent form begins: 1e15 is written out
// in full, 1e16 is not, and on the small side 0.001234 is written out while 1.5e-7 is not.
TEST(JsonFloat, ShortestFormWithPointOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"}, {-0.0, "-0.0"}, {1.5, "1.5"}, {0.1, "0.1"}, {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {1.5e-7, "1.5e-7"}, {0.001234, "0.001234"},
      {123.456, "123.456"}, {1e100, "1e100"}, {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(format_float(v), text);
}

// Two names are joined by `or`; four become a list after `one of`.
TEST(JsonVariants, ExpectationTexts) {
  const std::string_view two[] = {"PushCertified", "PushTransport"};
  const std::string_view four[] = {"Passed", "Failed", "Running", "Errored"};
  EXPECT_EQ(expected_variants(two), "`PushCertified` or `PushTransport`");
  EXPECT_EQ(expected_variants(four), "one of `Passed`, `Failed`, `Running`, `Errored`");
}

// The same arrays are given with and without spaces and newlines, and the spacing must change
// neither the values nor the rules.
TEST(JsonByteArray, FastPathAgreesWithGeneralRules) {
  // The bytes read, each as a number, or the refusal.
  auto read = [](std::string_view text) {
    std::string bytes;
    auto s = decode_whole(text, [&](Reader& r) { return r.read_byte_array(bytes); });
    if (!s) return s.error();
    std::string out = "ok:";
    // The loop variable is unsigned so that 255 prints as 255; a plain char may be signed and
    // would print -1.
    for (unsigned char b : bytes) out += std::to_string(b) + ";";
    return out;
  };
  EXPECT_EQ(read("[]"), "ok:");
  EXPECT_EQ(read("[0,1,255]"), "ok:0;1;255;");
  EXPECT_EQ(read("[9,10,99,100,199,200,254]"), "ok:9;10;99;100;199;200;254;");
  EXPECT_EQ(read("[ 0 , 1 ]"), "ok:0;1;");
  EXPECT_EQ(read("[7,8 ]"), "ok:7;8;");
  EXPECT_EQ(read("[7\n,8]"), "ok:7;8;");
  EXPECT_EQ(read("[1,2"), "EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(read("[1,,2]"), "expected value at line 1 column 4");
  // 255 is the top of the range, so 256 fails by value, as -1 does, while 1.5 fails by type.
  EXPECT_EQ(read("[256]"), "invalid value: integer `256`, expected u8 at line 1 column 4");
  EXPECT_EQ(read("[-1]"), "invalid value: integer `-1`, expected u8 at line 1 column 3");
  EXPECT_EQ(read("[01]"), "invalid number at line 1 column 3");
  EXPECT_EQ(read("[1.5]"), "invalid type: floating point `1.5`, expected u8 at line 1 column 4");
  EXPECT_EQ(read("[1,]"), "trailing comma at line 1 column 4");
  EXPECT_EQ(read("null"), "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(read("[1"), "EOF while parsing a list at line 1 column 2");
}

}  // namespace
}  // namespace orvel::json
