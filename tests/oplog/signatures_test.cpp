/*
 * Pins the signing format byte for byte against fixed values, then checks which signatures and
 * public keys are accepted. A channel and payload become a compact JSON pair, the pair is hashed,
 * and the hash's text form is the message that Ed25519 signs. Verification looks the signer up in
 * a key ring by the id in the witness, so a key has to be registered before its signatures pass.
 * One seed runs through most tests: its public key, key id, digest and signature constants build
 * on each other, so a format change shows up in several places.
 */
#include "oplog/signatures.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "oplog/content_hash.h"
#include "support/hex_fixture.h"

namespace orvel {
namespace {

using namespace std::string_literals;

// RFC 8032 section 7.1, TEST 1.
constexpr std::string_view kRfcSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcEmptySigHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
// BLAKE3 of the RFC public key's 32 bytes (b3sum).
constexpr std::string_view kRfcKeyId = "1e-6c31041268f471609c79f5f2dbcc38e4a4ab2f4d416109a4e09fcf50fd0f0062";
// BLAKE3 of ["ops/agent",[123,125]] (b3sum).
constexpr std::string_view kOpsAgentDigestText = "1e-d80953e2814921f88cf0f0cabe2cdb02c378f9bee68c7d3b1c163c4730f38447";
// The RFC key's Ed25519 signature of the 67 bytes above (cross-checked with openssl pkeyutl -rawin).
constexpr std::string_view kOpsAgentSignatureHex =
    "64b48e460f03c690e23956b3c0fb378e52146838de01db0c2f6e3bcd5c014c119a5435ec0fcf8db523c0a75572985b406316f85e95a1bed2e9"
    "bdea50d766bb01";

// An Ed25519 signature by the seed's key over any bytes, bypassing the
// signed-message construction.
std::string sign_raw(std::string_view seed, std::string_view message) {
  // libsodium's secret key is 64 bytes, the 32-byte seed followed by the public key. The seed is
  // passed as a bare pointer, so the caller must supply at least 32 bytes.
  unsigned char pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  std::string sig(64, '\0');
  // The null argument is the optional output for the signature length, which is always 64 for
  // Ed25519.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  return sig;
}

// Little-endian 256-bit a + b (no overflow for the values used here).
std::string add_le(std::string_view a, std::string_view b) {
  std::string out(32, '\0');
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // The casts to unsigned char matter where plain char is signed: a byte such as 0xed would
    // otherwise enter the sum as a negative number.
    unsigned v = static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]) + carry;
    out[i] = static_cast<char>(v & 0xff);
    // Adding L to the sample signature's S starts with 0x9a + 0xed = 0x187, which stores 0x87 and
    // carries 1; the next byte is 0x54 + 0xd3 + 1 = 0x128, which stores 0x28 and carries 1 again.
    carry = v >> 8;
  }
  return out;
}

// The group order L, little-endian.
const std::string kGroupOrderLe = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// ---- Signed pair, digest, message --------------------------------------------

TEST(SignedPair, BytesAreCompactJsonWithMinimalEscapes) {
  struct Case {
    std::string channel;
    std::string payload;
    std::string pair;
  };
  const Case cases[] = {
      {"ops/agent", "{}", R"(["ops/agent",[123,125]])"},
      {"ops", "", R"(["ops",[]])"},
      {"", std::string("\x00", 1), R"(["",[0]])"},
      {std::string("a\"b\\c\nd\x01" "e\x7f/\xc3\xa9"), std::string("\x00\x09\x0a\x63\x64\xff", 6),
       "[\"a\\\"b\\\\c\\nd\\u0001e\x7f/\xc3\xa9\",[0,9,10,99,100,255]]"},
      {"\b\t\f\r\x1f", "\x80", R"(["\b\t\f\r\u001f",[128]])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signed_pair_bytes(c.channel, c.payload), c.pair);
    EXPECT_EQ(signed_digest(c.channel, c.payload), blake3_content_hash(c.pair));
  }
}

TEST(SignedPair, DigestAndMessageGoldenValues) {
  ContentHash d = signed_digest("ops/agent", "{}");
  // Codec 30 is 0x1e, the "1e-" that opens the text form.
  EXPECT_EQ(d.codec, 30);
  EXPECT_EQ(digest_text(d), kOpsAgentDigestText);
  std::string message = signed_message(d);
  // The message is the text and not the 32 raw bytes: two hex digits, a dash and 64 hex digits
  // make 67.
  EXPECT_EQ(message.size(), kSignedMessageBytes);
  EXPECT_EQ(message, kOpsAgentDigestText);
  EXPECT_EQ(digest_text(signed_digest("ops", "")),
            "1e-6e7944120965c3596255f7607d723500d76c671db57dd4394af153264e9155f0");
}

TEST(SignedPair, ChannelsDifferingInAnEscapedCharacterHaveDifferentDigests) {
  // The pair "a\nb" (a real newline) and "a\\nb" (a backslash and an n) is the sharpest one: if
  // backslashes were not escaped themselves, both would be written as the same JSON text and share
  // a digest.
  const std::string channels[] = {"a\"b", "a\\b", "a\nb", "a\\nb", "a/b", "ab", std::string("a\0b", 3)};
  std::vector<ContentHash> seen;
  for (const std::string& ch : channels) {
    ContentHash d = signed_digest(ch, "x");
    // Checking against all earlier digests covers every pair, 21 for the seven channels.
    for (const ContentHash& other : seen) EXPECT_NE(d, other) << ch;
    seen.push_back(d);
  }
}

// ---- Key pair and signing ------------------------------------------------------

TEST(NodeSigningKey, ReproducesRfc8032Test1) {
  NodeKeyPair keys = node_signing_key(unhex(kRfcSeedHex));
  EXPECT_EQ(hex_lower(keys.public_key()), kRfcPublicHex);
  EXPECT_EQ(keys.key_id(), kRfcKeyId);
  EXPECT_EQ(digest_text(keys.key_hash()), kRfcKeyId);
  // The id follows from the public key alone, so a holder of just that key arrives at the same id
  // as the signer.
  EXPECT_EQ(ed25519_key_id(unhex(kRfcPublicHex)), kRfcKeyId);
  // The library signs exactly as the RFC says for the empty message.
  EXPECT_EQ(hex_lower(sign_raw(unhex(kRfcSeedHex), "")), kRfcEmptySigHex);
}

TEST(NodeSigningKey, SignPayloadCoversTheSignedMessageOnly) {
  NodeKeyPair keys = node_signing_key(unhex(kRfcSeedHex));
  Witness w = sign_payload(keys, "ops/agent", "{}");
  EXPECT_EQ(w.key_id, kRfcKeyId);
  // An exact match is possible because Ed25519 signing is deterministic: the same key and message
  // give the same 64 bytes each time.
  EXPECT_EQ(hex_lower(w.signature), kOpsAgentSignatureHex);
  // A plain Ed25519 witness leaves the scheme unset instead of writing 1; verification accepts
  // both forms.
  EXPECT_FALSE(w.scheme);
  EXPECT_FALSE(w.authenticator_data);
  EXPECT_FALSE(w.client_data_json);
  EXPECT_FALSE(w.credential_key);
}

TEST(NodeSigningKey, SignThenVerifyRoundTripsAndDetectsChanges) {
  NodeKeyPair keys = node_signing_key(std::string(32, '\x42'));
  KeyRing ring;
  ASSERT_TRUE(register_key(ring, keys.public_key()));
  const std::string payload = R"({"kind":{"SetRef":{}}})";
  Witness w = sign_payload(keys, "ops/agent", payload);
  Result<ContentHash, SignatureError> ok = verify_payload_signature(ring, "ops/agent", payload, w);
  ASSERT_TRUE(ok) << ok.error().debug();
  // Success yields the hash of the key that signed, which lets the caller tell whose signature it
  // was.
  EXPECT_EQ(digest_text(*ok), keys.key_id());

  std::string changed = payload;
  // Index 5 is the 'd' of "kind"; flipping its lowest bit turns 0x64 into 0x65, so the payload
  // reads "kine". One changed bit must be enough.
  changed[5] ^= 1;
  EXPECT_EQ(verify_payload_signature(ring, "ops/agent", changed, w).error(), SignatureError::bad_signature());
  // The channel is part of the signed pair, so a signature made for one channel does not carry
  // over to another, even one differing only in letter case.
  EXPECT_EQ(verify_payload_signature(ring, "ops/agenT", payload, w).error(), SignatureError::bad_signature());
}

// ---- verify_signature ------------------------------------------------------------

class VerifySignatureTest : public ::testing::Test {
 protected:
  // The good witness comes from the fixed constants and not from sign_payload, so a mistake shared
  // by signing and verifying cannot hide here. The seed is kept only for cases that must sign
  // other bytes with the same key.
  void SetUp() override {
    seed = unhex(kRfcSeedHex);
    ASSERT_TRUE(register_key(ring, unhex(kRfcPublicHex)));
    digest = signed_digest("ops/agent", "{}");
    good.key_id = std::string(kRfcKeyId);
    good.signature = unhex(kOpsAgentSignatureHex);
  }
  std::string seed;
  KeyRing ring;
  ContentHash digest;
  Witness good;
};

// The expected order is scheme, then key lookup, then the signature itself. Rows with two faults
// at once prove it: scheme 7 with an unknown id reports the scheme, and an unknown id with a
// 63-byte signature reports the key.
TEST_F(VerifySignatureTest, OutcomesInCheckOrder) {
  // Each change is applied to a copy, so no row affects the good witness or another row.
  auto with = [&](auto change) {
    Witness w = good;
    change(w);
    return w;
  };
  // An Ed25519 signature is R in the first 32 bytes and the scalar S, little-endian, in the last
  // 32.
  const std::string s = good.signature.substr(32);
  const std::string r = good.signature.substr(0, 32);
  std::string upper_id(kRfcKeyId);
  // Only the hex letters change, so this names the same hash value; it must still be unknown,
  // because ids are matched as exact text.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string top_bit_s = s;
  // Byte 31 is the most significant byte of S, so this turns its 0x01 into 0x81 and puts S far
  // above L.
  top_bit_s[31] = static_cast<char>(top_bit_s[31] | 0x80);

  struct Case {
    const char* what;
    Witness witness;
    std::optional<SignatureError> error;  // nothing: verifies
  };
  // S + L satisfies the curve equation just as S does, since L times the base point is the
  // identity; only the range check on S can refuse it. Its top byte is 0x01 + 0x10 = 0x11, so
  // testing just the top three bits would let it through. The last two rows are genuine signatures
  // by the right key over the wrong bytes, which pins the digest text as the one accepted message.
  const Case cases[] = {
      {"good", good, std::nullopt},
      {"scheme 1 is Ed25519", with([](Witness& w) { w.scheme = 1; }), std::nullopt},
      {"passkey fields play no part", with([](Witness& w) {
         w.authenticator_data = "x";
         w.client_data_json = "{}";
         w.credential_key = "k";
       }),
       std::nullopt},
      {"scheme 0", with([](Witness& w) { w.scheme = 0; }), SignatureError::unsupported_scheme(0)},
      {"scheme 2", with([](Witness& w) { w.scheme = 2; }), SignatureError::unsupported_scheme(2)},
      {"scheme before key", with([](Witness& w) {
         w.scheme = 7;
         w.key_id = "1e-00";
       }),
       SignatureError::unsupported_scheme(7)},
      {"upper-case key id", with([&](Witness& w) { w.key_id = upper_id; }), SignatureError::unknown_key(upper_id)},
      {"other codec", with([](Witness& w) { w.key_id[1] = '2'; }),
       SignatureError::unknown_key("12" + std::string(kRfcKeyId.substr(2)))},
      {"unknown key before length", with([](Witness& w) {
         w.key_id = "1e-ab";
         w.signature.resize(63);
       }),
       SignatureError::unknown_key("1e-ab")},
      {"63 bytes", with([](Witness& w) { w.signature.resize(63); }), SignatureError::bad_signature()},
      {"65 bytes", with([](Witness& w) { w.signature.push_back('\0'); }), SignatureError::bad_signature()},
      {"S top bit set", with([&](Witness& w) { w.signature = r + top_bit_s; }), SignatureError::bad_signature()},
      {"S + L (same value mod L)", with([&](Witness& w) { w.signature = r + add_le(s, kGroupOrderLe); }),
       SignatureError::bad_signature()},
      {"S = L", with([&](Witness& w) { w.signature = r + kGroupOrderLe; }), SignatureError::bad_signature()},
      {"R changed", with([](Witness& w) { w.signature[0] ^= 1; }), SignatureError::bad_signature()},
      {"over the raw digest bytes", with([&](Witness& w) { w.signature = sign_raw(seed, digest.digest); }),
       SignatureError::bad_signature()},
      {"over the pair bytes",
       with([&](Witness& w) { w.signature = sign_raw(seed, signed_pair_bytes("ops/agent", "{}")); }),
       SignatureError::bad_signature()},
  };
  for (const Case& c : cases) {
    Result<ContentHash, SignatureError> got = verify_signature(ring, digest, c.witness);
    if (!c.error) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().debug();
      EXPECT_EQ(digest_text(*got), kRfcKeyId) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what << ": " << got.error().debug();
    }
  }
}

TEST_F(VerifySignatureTest, EmptyRingKnowsNoKey) {
  KeyRing empty;
  // The error carries the id the witness asked for, so a caller can report which key is absent.
  EXPECT_EQ(verify_signature(empty, digest, good).error(), SignatureError::unknown_key(std::string(kRfcKeyId)));
}

TEST(CanonicalScalar, BoundaryAtTheGroupOrder) {
  std::string l = kGroupOrderLe;
  std::string below = l;
  // The lowest byte goes from 0xed to 0xec without a borrow, giving exactly L - 1, the largest
  // accepted value.
  below[0] = static_cast<char>(below[0] - 1);
  std::string zero(32, '\0');
  std::string top(32, '\0');
  // Only the most significant byte is set, so a comparison that started from the wrong end would
  // take this value for a small one.
  top[31] = static_cast<char>(0x80);
  // The function gets a bare pointer with no length, so each string passed here has to hold 32
  // bytes.
  auto canonical = [](const std::string& s) { return is_canonical_ed25519_scalar(reinterpret_cast<const uint8_t*>(s.data())); };
  EXPECT_TRUE(canonical(zero));
  EXPECT_TRUE(canonical(below));
  EXPECT_FALSE(canonical(l));
  EXPECT_FALSE(canonical(std::string(32, '\xff')));
  EXPECT_FALSE(canonical(top));
}

// ---- register_key -------------------------------------------------------------

TEST(RegisterKey, SameKeyTwiceKeepsOneEntry) {
  KeyRing ring;
  Result<ContentHash, SignatureError> a = register_key(ring, unhex(kRfcPublicHex));
  Result<ContentHash, SignatureError> b = register_key(ring, unhex(kRfcPublicHex));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(digest_text(*a), kRfcKeyId);
  // Registering again is a success and not an error, and it returns the same hash without growing
  // the ring.
  EXPECT_EQ(ring.size(), 1u);
  ASSERT_NE(ring.find(kRfcKeyId), nullptr);
  EXPECT_EQ(ring.find(kRfcKeyId)->key_hash, *a);
}

// Every refused key leaves the ring as it was. Small-order keys are the
// dangerous ones: with the identity as public key, R = identity and S = 0
// satisfy [S]B - [k]A = R for every message.
TEST(RegisterKey, RefusesBytesThatAreNotAUsableKey) {
  // An encoding is y in little-endian with the sign of x in the top bit, which is why several
  // entries differ only in 0x80 of the last byte. The non-canonical ones include y written as p or
  // p + 1, with p = 2^255 - 19, which reduce to 0 and 1; comparing bytes with the eight canonical
  // forms alone would miss them.
  const std::string_view refused[] = {
      // does not decompress (y = 2)
      "0200000000000000000000000000000000000000000000000000000000000000",
      // the eight points of small order
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      // non-canonical encodings of small-order points
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  KeyRing ring;
  // One good key goes in first, so the final size of 1 shows that refusals neither add an entry
  // nor drop the existing one.
  ASSERT_TRUE(register_key(ring, unhex(kRfcPublicHex)));
  for (std::string_view hex : refused) {
    Result<ContentHash, SignatureError> got = register_key(ring, unhex(hex));
    ASSERT_FALSE(got) << hex;
    EXPECT_EQ(got.error(), SignatureError::bad_key()) << hex;
    // An id can be computed for refused bytes too, as it is a hash of them, so the lookup shows
    // directly that nothing was stored under it.
    EXPECT_EQ(ring.find(ed25519_key_id(unhex(hex))), nullptr) << hex;
  }
  // A good key with a small-order component added (never made by key generation).
  std::string mixed(32, '\0');
  std::string t8 = unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  // The sum is not of small order itself, so a check for small-order points alone would accept it;
  // refusing it takes a test that the point lies in the prime-order subgroup.
  ASSERT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(mixed.data()),
                                    reinterpret_cast<const unsigned char*>(unhex(kRfcPublicHex).data()),
                                    reinterpret_cast<const unsigned char*>(t8.data())),
            0);
  EXPECT_EQ(register_key(ring, mixed).error(), SignatureError::bad_key());
  EXPECT_EQ(register_key(ring, std::string(31, '\x01')).error(), SignatureError::bad_key());
  // 33 bytes that begin with a valid key: the length must match exactly, and extra bytes are not
  // cut off.
  EXPECT_EQ(register_key(ring, unhex(kRfcPublicHex) + "x").error(), SignatureError::bad_key());
  EXPECT_EQ(ring.size(), 1u);
}

// ---- SignatureError text form ----------------------------------------------------

TEST(SignatureErrorText, EveryVariant) {
  const std::pair<SignatureError, std::string> cases[] = {
      {SignatureError::unsigned_signature(), "Unsigned"},
      {SignatureError::unknown_key(std::string(kRfcKeyId)), "UnknownKey(\"" + std::string(kRfcKeyId) + "\")"},
      {SignatureError::bad_signature(), "BadSignature"},
      {SignatureError::bad_key(), "BadKey"},
      {SignatureError::verifier("No such file or directory (os error 2)"),
       "Verifier(\"No such file or directory (os error 2)\")"},
      {SignatureError::unsupported_scheme(2), "UnsupportedScheme(2)"},
      {SignatureError::unsupported_scheme(65535), "UnsupportedScheme(65535)"},
      {SignatureError::challenge_mismatch(), "ChallengeMismatch"},
      {SignatureError::unknown_key("a\"b\\c\nd\re\tf\0g\x01h\x7f\xc3\xa9"s),
       R"(UnknownKey("a\"b\\c\nd\re\tf\0g\u{1}h\u{7f})" "\xc3\xa9\")"},
      {SignatureError::verifier(""), "Verifier(\"\")"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.debug(), text);
    // Both functions must give the same text, so changing the wording of one means changing the
    // other.
    EXPECT_EQ(signature_error_text(error), text);
  }
}

}  // namespace
}  // namespace orvel
