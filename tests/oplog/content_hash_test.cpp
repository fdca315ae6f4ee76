/*
 * Pins the written forms of a content hash, which is a codec number with its digest bytes: the
 * digest text, the git object id hex, the JSON and the debug text. Parsers are checked against
 * tables of accepted and refused input, with error messages compared down to the column. Small
 * helpers build raw byte strings and reduce a decode to one string, "ok" or the error. The tests
 * share no state.
 */
#include "oplog/content_hash.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel {
namespace {

// Takes ints so that values above 127, such as 0xff, can stand in the braces without a narrowing
// error.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// The codec is padded to two hex digits, 5 giving "05". An empty digest can be written, as "ff-",
// but the parser refuses text that ends at the dash.
TEST(DigestText, Forms) {
  EXPECT_EQ(digest_text(ContentHash{30, std::string(32, '\0')}), "1e-" + std::string(64, '0'));
  EXPECT_EQ(digest_text(ContentHash{5, bytes({0x0a, 0xff})}), "05-0aff");
  EXPECT_EQ(digest_text(ContentHash{255, ""}), "ff-");
}

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// The codec decides, not the length: 20 bytes under codec 30 are still no git id.
TEST(GitOid, OnlyForGitCodecs) {
  EXPECT_FALSE(git_oid_hex(ContentHash{30, std::string(20, 'a')}));
  EXPECT_FALSE(git_oid_hex(ContentHash{30, std::string(32, 'a')}));
  EXPECT_EQ(git_oid_hex(ContentHash{17, std::string(20, '\xab')}), repeat("ab", 20));
}

// The length picks the codec: 40 digits give codec 17 and 20 bytes, 64 give codec 18 and 32 bytes.
// Upper case is accepted and comes back as lower case.
TEST(GitOid, Parse) {
  auto h = parse_git_oid(repeat("Ab", 20));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->codec, 17);
  EXPECT_EQ(h->digest.size(), 20u);
  EXPECT_EQ(git_oid_hex(*h), repeat("ab", 20));
  auto h64 = parse_git_oid(std::string(64, '0'));
  ASSERT_TRUE(h64);
  EXPECT_EQ(h64->codec, 18);
  EXPECT_EQ(h64->digest.size(), 32u);
  // The last two are 40 bytes long, so they pass on length and must be refused for their
  // characters.
  for (const std::string& bad : {std::string(39, '0'), std::string(41, '0'), std::string(63, '0'),
                                 std::string(39, '0') + "g", std::string(38, '0') + "\xc3\xa9"}) {
    EXPECT_FALSE(parse_git_oid(bad)) << bad;
  }
}

// The codec must be exactly two hex digits, so "1-ab" and "01e-ab" both fail, and the digest needs
// whole bytes.
TEST(DigestText, ParseTable) {
  const char* invalid[] = {"1e-", "1e-abc", "1-ab", "01e-ab", "1e_ab", "1e-ab-c", "zz-ab", "1e-zz", ""};
  for (const char* t : invalid) EXPECT_FALSE(parse_digest_text(t)) << t;
  EXPECT_EQ(parse_digest_text("ff-00"), (ContentHash{255, bytes({0})}));
  EXPECT_EQ(parse_digest_text("1e-ab"), (ContentHash{30, bytes({0xab})}));
  EXPECT_EQ(parse_digest_text("1E-AB"), parse_digest_text("1e-ab"));
  ContentHash h = blake3_content_hash("abc");
  EXPECT_EQ(parse_digest_text(digest_text(h)), h);
}

TEST(ContentHashJson, CompactAndValueForms) {
  std::string out;
  encode_content_hash(out, ContentHash{30, bytes({7, 0, 255})});
  EXPECT_EQ(out, R"({"codec":30,"digest":[7,0,255]})");
  // The appending encoder and the JSON value must give the same bytes.
  EXPECT_EQ(content_hash_value(ContentHash{30, bytes({7, 0, 255})}).dump(), out);
}

// On a refusal `out` is set to a default hash, so callers check for "ok" before reading it.
std::string decode(std::string_view text, ContentHash* out = nullptr) {
  ContentHash h;
  auto s = json::decode_whole(text, [&](json::Reader& r) -> json::Status {
    auto v = decode_content_hash(r);
    if (!v) return Err(std::move(v.error()));
    h = *v;
    return Ok{};
  });
  if (out) *out = h;
  return s ? "ok" : s.error();
}

TEST(ContentHashJson, DecodeTable) {
  ContentHash h;
  ASSERT_EQ(decode(R"({"digest":[1,2],"codec":30,"other":{"x":[]}})", &h), "ok");
  EXPECT_EQ(h, (ContentHash{30, bytes({1, 2})}));
  ASSERT_EQ(decode(R"([30,[1,2]])", &h), "ok");
  EXPECT_EQ(h, (ContentHash{30, bytes({1, 2})}));
  // Columns point at where reading stopped: 256 ends at column 12, and a missing field shows at
  // the closing brace. The digest text form is refused as JSON.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"codec":30})", "missing field `digest` at line 1 column 12"},
      {R"({"digest":[]})", "missing field `codec` at line 1 column 13"},
      {R"({"codec":1,"codec":2})", "duplicate field `codec` at line 1 column 18"},
      {R"({"codec":256,"digest":[]})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"codec":-1,"digest":[]})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"codec":1,"digest":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 24"},
      {R"([30])", "invalid length 1, expected struct ContentHash with 2 elements at line 1 column 4"},
      {R"([30,[],1])", "trailing characters at line 1 column 8"},
      {R"("1e-ab")", "invalid type: string \"1e-ab\", expected struct ContentHash at line 1 column 7"},
  };
  for (auto [in, want] : refusals) EXPECT_EQ(decode(in), want) << in;
}

TEST(ContentHashJson, OptionalNull) {
  auto read = [](std::string_view text) {
    std::optional<ContentHash> out;
    auto s = json::decode_whole(text, [&](json::Reader& r) -> json::Status {
      auto v = decode_optional_content_hash(r);
      if (!v) return Err(std::move(v.error()));
      out = *v;
      return Ok{};
    });
    // Without this check a failed decode would look the same as null, since both leave `out`
    // empty.
    EXPECT_TRUE(s);
    return out;
  };
  EXPECT_FALSE(read("null"));
  EXPECT_EQ(read(R"({"codec":17,"digest":[9]})"), (ContentHash{17, bytes({9})}));
}

TEST(ContentHash, Blake3Constructor) {
  ContentHash h = blake3_content_hash("");
  EXPECT_EQ(digest_text(h), "1e-af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(ContentHash, DebugForm) {
  EXPECT_EQ(content_hash_debug(ContentHash{30, bytes({1, 2})}), "ContentHash { codec: 30, digest: [1, 2] }");
}

}  // namespace
}  // namespace orvel
