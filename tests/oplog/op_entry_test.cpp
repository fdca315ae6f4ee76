/*
 * Pins the byte-for-byte JSON form of an op entry and its witnesses, the hash taken over that
 * form, and the exact texts with which the decoder refuses bad input. Most tests start from one
 * small entry, encode or decode it, and compare strings or hashes. Decoding is looser than
 * encoding: several spellings lead to one entry, and the hash is taken from the entry encoded
 * anew, so it does not depend on the bytes received.
 */
#include "oplog/op_entry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel {
namespace {

OpEntry first_entry() {
  OpEntry e;
  e.seq = 0;
  e.workspace = "ops/agent";
  e.payload = "{}";
  // The signature is raw bytes, so its length is given explicitly; it encodes as an array of
  // numbers, here [1,2], not as text.
  e.author_sig = Witness{"1e-ab", std::string("\x01\x02", 2), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return e;
}

TEST(OpEntryEncoding, GoldenBytes) {
  OpEntry e = first_entry();
  EXPECT_EQ(encode_op_entry(e),
            R"({"format_version":1,"parent":null,"seq":0,"workspace":"ops/agent","payload":[123,125],)"
            R"("witnesses":[],"author_sig":{"key_id":"1e-ab","signature":[1,2]}})");
  OpEntry next;
  next.parent = entry_hash(e);
  next.seq = 1;
  next.workspace = "a\"b\\c\td\x01\x7f/\xc3\xa9";
  std::string enc = encode_op_entry(next);
  EXPECT_NE(enc.find(R"("parent":{"codec":30,"digest":[)"), std::string::npos);
  EXPECT_NE(enc.find(R"("workspace":"a\"b\\c\td\u0001)"
                     "\x7f/\xc3\xa9\""),
            std::string::npos);
  // The expected tail is 29 bytes long and ends right after the witnesses, which shows that an
  // absent author_sig is omitted, unlike an absent parent, which is written as null.
  EXPECT_EQ(enc.substr(enc.size() - 29), R"(,"payload":[],"witnesses":[]})");
}

TEST(OpEntryEncoding, WitnessOptionalMembersOnlyWhenPresent) {
  Witness w{"k", "", 1, std::string("\x05", 1), std::string("\x06", 1), std::string("\x07", 1)};
  std::string out;
  encode_witness(w, out);
  EXPECT_EQ(out, R"({"key_id":"k","signature":[],"scheme":1,"authenticator_data":[5],)"
                 R"("client_data_json":[6],"credential_key":[7]})");
  OpEntry a = first_entry();
  OpEntry b = first_entry();
  b.author_sig->scheme = 1;
  // An explicit scheme of 1 adds a member to the encoded bytes, so it must not hash like an absent
  // scheme.
  EXPECT_NE(entry_hash(a), entry_hash(b));
}

TEST(OpEntryHash, IsBlake3OfCanonicalBytes) {
  OpEntry e = first_entry();
  EXPECT_EQ(entry_hash(e), blake3_content_hash(encode_op_entry(e)));
}

TEST(OpEntryDecoding, RoundTripsAndNonCanonicalForms) {
  OpEntry e = first_entry();
  std::string canonical = encode_op_entry(e);
  auto back = decode_op_entry(canonical);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(encode_op_entry(*back), canonical);

  // Reordered, white space, an extra member, parent left out: same entry, same
  // hash, though the bytes differ.
  std::string loose =
      R"( { "seq" : 0, "extra": [1,{"x":null}], "workspace":"ops/agent", "format_version":1,)"
      R"( "payload":[123,125], "witnesses":[], "author_sig":{"signature":[1,2],"key_id":"1e-ab","scheme":null} } )";
  // The missing parent and the null scheme both read as absent, and the unknown member is dropped,
  // so nothing of the looser spelling survives into the entry.
  auto l = decode_op_entry(loose);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(*l, e);
  EXPECT_EQ(entry_hash(*l), entry_hash(e));
  EXPECT_NE(entry_hash(*l), blake3_content_hash(loose));

  // Array form of the first six values.
  auto arr = decode_op_entry(R"([1,null,0,"ops/agent",[123,125],[]])");
  // The array form may stop after six values because the seventh, author_sig, is optional; five
  // values are refused in the table below.
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_FALSE(arr->author_sig);
  EXPECT_EQ(arr->workspace, "ops/agent");

  auto v2 = decode_op_entry(R"({"format_version":2,"seq":0,"workspace":"","payload":[],"witnesses":[]})");
  ASSERT_TRUE(v2);
  // The decoder hands an unfamiliar format version on to its caller instead of refusing it.
  EXPECT_EQ(v2->format_version, 2);
  EXPECT_TRUE(decode_op_entry(canonical + " \r"));
}

TEST(OpEntryDecoding, RefusalTable) {
  // Columns count from 1 and point at the last character read. In the duplicate `seq` case, column
  // 33 is the closing quote of the second key. Missing fields are noticed only at the closing
  // brace, and the first one in encoding order is named; a bad value or a broken nested witness is
  // reported earlier, before the outer fields are checked for completeness.
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"format_version":1,"seq":0,"seq":1})", "duplicate field `seq` at line 1 column 33"},
      {R"({"format_version":1,"payload":[],"witnesses":[]})", "missing field `seq` at line 1 column 48"},
      {R"({"seq":0,"workspace":"","payload":[]})", "missing field `format_version` at line 1 column 37"},
      {R"([1,null,0,"w",[]])", "invalid length 5, expected struct OpEntry with 7 elements at line 1 column 17"},
      {R"([1,null,0,"w",[],[],null,3])", "trailing characters at line 1 column 26"},
      {R"({"format_version":1,"seq":"0"})", "invalid type: string \"0\", expected u64 at line 1 column 29"},
      {R"({"payload":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {R"({"payload":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 14"},
      {R"({"format_version":1,"seq":0,"workspace":"","payload":[],"witnesses":[]} {})",
       "trailing characters at line 1 column 73"},
      {R"(7)", "invalid type: integer `7`, expected struct OpEntry at line 1 column 1"},
      {R"({"witnesses":[{"key_id":"k"}]})", "missing field `signature` at line 1 column 28"},
      {R"({"witnesses":[{}]})", "missing field `key_id` at line 1 column 16"},
      {R"({"witnesses":[["k"]]})", "invalid length 1, expected struct Witness with 6 elements at line 1 column 19"},
      {R"({"author_sig":5})", "invalid type: integer `5`, expected struct Witness at line 1 column 15"},
  };
  for (auto [in, want] : cases) {
    auto r = decode_op_entry(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), want) << in;
  }
}

TEST(WitnessJson, SortedMembersAbsentLeftOut) {
  Witness ed{"k", std::string("\x01", 1), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // This form sorts members by name, so authenticator_data comes before key_id, whereas
  // encode_witness starts with key_id. The two outputs are not interchangeable as hash input.
  EXPECT_EQ(witness_json(ed).dump(), R"({"key_id":"k","signature":[1]})");
  Witness pk{"c", "", 2, std::string("\x02", 1), std::string("\x03", 1), std::nullopt};
  EXPECT_EQ(witness_json(pk).dump(),
            R"({"authenticator_data":[2],"client_data_json":[3],"key_id":"c","scheme":2,"signature":[]})");
}

}  // namespace
}  // namespace orvel
