// Ed25519 signatures over (channel, payload) pairs, the key ring of trusted
// public keys, and SignatureError, the error of every signature check.
//
// Signed pair bytes: the compact JSON array [channel, payload-as-byte-list],
// no white space anywhere. The channel is a JSON string with minimal escapes
// ('"' and '\' get a backslash; 0x08 0x09 0x0A 0x0C 0x0D become \b \t \n \f \r;
// other bytes below 0x20 become \u00xx in lower-case hex; everything else,
// the slash, DEL and UTF-8 included, is copied). Each payload byte is a
// decimal number without leading zeros.
//
//   channel "ops/agent", payload "{}"   ->  ["ops/agent",[123,125]]
//   channel "a\"b",      payload ""     ->  ["a\"b",[]]
//
// Signed digest: BLAKE3-256 of the signed pair bytes, as a ContentHash with
// codec 30.
//
// Signed message: the 67 ASCII bytes of the signed digest's digest text,
//   "1e-" followed by the 32 digest bytes as 64 lower-case hex digits.
// Every Ed25519 signature in the system covers exactly these 67 bytes: never
// the 32 raw digest bytes and never the pair bytes.
//
// Key id: the digest text of BLAKE3-256 of an Ed25519 public key's 32 bytes,
// again "1e-" and 64 lower-case hex digits. Key ids are compared as exact
// text: an upper-case or otherwise re-spelled id names no key.
//
// SignatureError text form (what operators and clients read after a fixed
// prefix such as "signature check failed: "):
//   Unsigned | BadSignature | BadKey | ChallengeMismatch
//   UnknownKey("1e-...")       the key id as the witness gave it
//   Verifier("openssl dgst failed")
//   UnsupportedScheme(2)
// Texts are quoted with '"' and '\' escaped, \n \r \t \0 as two-character
// escapes and other non-printable characters as \u{hex}.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"

namespace orvel {

inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SeedBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;
inline constexpr size_t kSignedMessageBytes = 67;

struct SignatureError {
  // Declaration order is part of the contract; do not reorder.
  enum class Kind {
    Unsigned,           // a signature is missing
    UnknownKey,         // `text`: the key id exactly as the witness gave it
    BadSignature,       // malformed, or does not verify
    BadKey,             // 32 bytes offered as a public key that are not a usable Ed25519 point
    Verifier,           // `text`: the external verifier of passkey signatures failed
    UnsupportedScheme,  // `scheme`: the witness's scheme is not one the called check handles
    ChallengeMismatch,  // a passkey signed a challenge other than the signed digest
    ForeignAssertion,   // `text`: a passkey assertion not made for this node's own origin and relying party
  };

  Kind kind = Kind::BadSignature;
  std::string text;     // UnknownKey, Verifier, ForeignAssertion
  uint16_t scheme = 0;  // UnsupportedScheme

  static SignatureError unsigned_signature() { return {Kind::Unsigned, {}, 0}; }
  static SignatureError unknown_key(std::string key_id) { return {Kind::UnknownKey, std::move(key_id), 0}; }
  static SignatureError bad_signature() { return {Kind::BadSignature, {}, 0}; }
  static SignatureError bad_key() { return {Kind::BadKey, {}, 0}; }
  static SignatureError verifier(std::string what) { return {Kind::Verifier, std::move(what), 0}; }
  static SignatureError unsupported_scheme(uint16_t scheme) { return {Kind::UnsupportedScheme, {}, scheme}; }
  static SignatureError challenge_mismatch() { return {Kind::ChallengeMismatch, {}, 0}; }
  static SignatureError foreign_assertion(std::string what) { return {Kind::ForeignAssertion, std::move(what), 0}; }

  // The text form shown in messages and refusals.
  std::string debug() const;

  bool operator==(const SignatureError&) const = default;
};

std::string_view signature_error_kind_name(SignatureError::Kind kind);
// Same as error.debug(); the one place the wording lives.
std::string signature_error_text(const SignatureError& error);

// ---- The signed pair, digest and message ------------------------------------

// Appends the signed pair bytes of (channel, payload) to `out`.
void append_signed_pair(std::string& out, std::string_view channel, std::string_view payload);
std::string signed_pair_bytes(std::string_view channel, std::string_view payload);
ContentHash signed_digest(std::string_view channel, std::string_view payload);
// The raw bytes of signed_digest(channel, payload) (its codec is always
// kCodecBlake3), with the signed pair built in `scratch` (cleared first): a
// caller digesting many entries reuses one buffer for them all.
std::array<uint8_t, 32> signed_digest_bytes(std::string& scratch, std::string_view channel, std::string_view payload);
// The 67-byte message an Ed25519 signature covers: digest_text of the digest.
std::string signed_message(const ContentHash& digest);

// The key id of an Ed25519 public key and the hash it is the text of.
ContentHash ed25519_key_hash(std::string_view public_key);
std::string ed25519_key_id(std::string_view public_key);

// True when the 32 bytes are a canonical Ed25519 scalar: the top bit clear
// and the little-endian value below the group order L = 2^252 + 2774231777...
bool is_canonical_ed25519_scalar(const uint8_t s[32]);

// ---- The node's key pair ----------------------------------------------------

// An Ed25519 key pair derived from a 32-byte seed (RFC 8032). The seed is a
// secret: it is never printed or logged, and it is wiped when the pair is
// destroyed. One pair per process is shared read-only by every author of node
// ops; all members are const after construction.
class NodeKeyPair {
 public:
  NodeKeyPair(const NodeKeyPair& other);
  NodeKeyPair& operator=(const NodeKeyPair& other);
  ~NodeKeyPair();

  std::string_view seed() const { return {reinterpret_cast<const char*>(secret_.data()), kEd25519SeedBytes}; }
  std::string_view public_key() const {
    return {reinterpret_cast<const char*>(secret_.data()) + kEd25519SeedBytes, kEd25519PublicKeyBytes};
  }
  // BLAKE3 hash of the public key; its digest text is the node's key id.
  const ContentHash& key_hash() const { return key_hash_; }
  const std::string& key_id() const { return key_id_; }

 private:
  NodeKeyPair() = default;
  friend NodeKeyPair node_signing_key(std::string_view seed);
  friend Witness sign_payload(const NodeKeyPair& keys, std::string_view channel, std::string_view payload);

  // libsodium's secret-key layout: the 32-byte seed followed by the public key.
  std::array<uint8_t, 64> secret_{};
  ContentHash key_hash_;
  std::string key_id_;
};

// The key pair of a seed. Any 32 bytes are a seed; other lengths are a
// programming error and stop the process.
NodeKeyPair node_signing_key(std::string_view seed);

// The node's signature of (channel, payload): a Witness with the node's key id
// and the 64-byte signature (R then S) of the signed message; no scheme and no
// passkey fields.
Witness sign_payload(const NodeKeyPair& keys, std::string_view channel, std::string_view payload);

// ---- Trusted keys and checks ------------------------------------------------

// A public key accepted into a ring: its 32 bytes, proved at registration to
// be a usable point, and its hash.
//
// The ring would ideally keep the decompressed curve point beside the bytes so
// a check never decodes the key again; libsodium's verify takes only the
// encoded key and decompresses it on every call, which adds one point
// decompression to each check and still leaves verification far faster than
// the node needs (bench/signature_bench.cpp).
struct Ed25519PublicKey {
  std::array<uint8_t, 32> bytes{};
  ContentHash key_hash;
};

// Trusted Ed25519 keys by key id, matched as exact text. Filled with
// register_key before use; never shrinks. Owners who need a different set
// build a new ring and replace the old one whole.
class KeyRing {
 public:
  KeyRing() = default;

  // The key whose key id is exactly `key_id`, or null.
  const Ed25519PublicKey* find(std::string_view key_id) const;
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

 private:
  friend Result<ContentHash, SignatureError> register_key(KeyRing& ring, std::string_view public_key);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Ed25519PublicKey, TextHash, std::equal_to<>> keys_;
};

// Adds a key to the ring and returns its hash (whose digest text is its key
// id). Bytes that are not 32 bytes of a usable Ed25519 public key are refused
// with BadKey and leave the ring unchanged. Refused as well as points that do
// not decode: non-canonical encodings, the eight points of small order (with
// such a key any signature verifies for any message) and points outside the
// prime-order subgroup, none of which RFC 8032 key generation ever produces.
// Registering a key already present keeps one entry.
Result<ContentHash, SignatureError> register_key(KeyRing& ring, std::string_view public_key);

// Checks an Ed25519 witness over a signed digest; on success the signer's key
// hash. Steps, the first failing one deciding: a scheme other than absent or 1
// is UnsupportedScheme; a key id not in the ring is UnknownKey; a signature
// that is not 64 bytes, or whose S half is not a canonical scalar, is
// BadSignature; then the cofactorless RFC 8032 check over the 67-byte signed
// message. The witness's passkey fields play no part.
Result<ContentHash, SignatureError> verify_signature(const KeyRing& ring, const ContentHash& digest,
                                                     const Witness& witness);

// verify_signature of signed_digest(channel, payload).
Result<ContentHash, SignatureError> verify_payload_signature(const KeyRing& ring, std::string_view channel,
                                                             std::string_view payload, const Witness& witness);

}  // namespace orvel
