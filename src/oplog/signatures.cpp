#include "oplog/signatures.h"

#include <sodium.h>

#include <cstring>

#include "common/blake3.h"
#include "common/debug_string.h"
#include "common/json_writer.h"
#include "oplog/sodium_init.h"

namespace orvel {

namespace {

// The order of the Ed25519 base point, L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
constexpr uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

const uint8_t* as_bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// ---- SignatureError ---------------------------------------------------------

std::string_view signature_error_kind_name(SignatureError::Kind kind) {
  switch (kind) {
    case SignatureError::Kind::Unsigned: return "Unsigned";
    case SignatureError::Kind::UnknownKey: return "UnknownKey";
    case SignatureError::Kind::BadSignature: return "BadSignature";
    case SignatureError::Kind::BadKey: return "BadKey";
    case SignatureError::Kind::Verifier: return "Verifier";
    case SignatureError::Kind::UnsupportedScheme: return "UnsupportedScheme";
    case SignatureError::Kind::ChallengeMismatch: return "ChallengeMismatch";
    case SignatureError::Kind::ForeignAssertion: return "ForeignAssertion";
  }
  return "BadSignature";
}

std::string SignatureError::debug() const {
  std::string out(signature_error_kind_name(kind));
  switch (kind) {
    case Kind::UnknownKey:
    case Kind::Verifier:
    case Kind::ForeignAssertion:
      out.push_back('(');
      append_debug_quoted(out, text);
      out.push_back(')');
      break;
    case Kind::UnsupportedScheme:
      out += "(" + std::to_string(scheme) + ")";
      break;
    default: break;
  }
  return out;
}

std::string signature_error_text(const SignatureError& error) { return error.debug(); }

// ---- The signed pair, digest and message ------------------------------------

void append_signed_pair(std::string& out, std::string_view channel, std::string_view payload) {
  out.push_back('[');
  append_json_string(out, channel);
  out.push_back(',');
  append_byte_list(out, payload);
  out.push_back(']');
}

std::string signed_pair_bytes(std::string_view channel, std::string_view payload) {
  std::string out;
  // At most six bytes per channel byte, four per payload byte, seven of punctuation.
  out.reserve(channel.size() * 6 + payload.size() * 4 + 7);
  append_signed_pair(out, channel, payload);
  return out;
}

ContentHash signed_digest(std::string_view channel, std::string_view payload) {
  return blake3_content_hash(signed_pair_bytes(channel, payload));
}

std::array<uint8_t, 32> signed_digest_bytes(std::string& scratch, std::string_view channel, std::string_view payload) {
  scratch.clear();
  append_signed_pair(scratch, channel, payload);
  return blake3_digest(scratch);
}

std::string signed_message(const ContentHash& digest) { return digest_text(digest); }

ContentHash ed25519_key_hash(std::string_view public_key) { return blake3_content_hash(public_key); }

std::string ed25519_key_id(std::string_view public_key) { return digest_text(ed25519_key_hash(public_key)); }

bool is_canonical_ed25519_scalar(const uint8_t s[32]) {
  if (s[31] & 0x80) return false;
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false;  // equal to L
}

// ---- The node's key pair ----------------------------------------------------

NodeKeyPair::NodeKeyPair(const NodeKeyPair& other)
    : secret_(other.secret_), key_hash_(other.key_hash_), key_id_(other.key_id_) {}

NodeKeyPair& NodeKeyPair::operator=(const NodeKeyPair& other) {
  if (this != &other) {
    secret_ = other.secret_;
    key_hash_ = other.key_hash_;
    key_id_ = other.key_id_;
  }
  return *this;
}

NodeKeyPair::~NodeKeyPair() { sodium_memzero(secret_.data(), secret_.size()); }

NodeKeyPair node_signing_key(std::string_view seed) {
  if (seed.size() != kEd25519SeedBytes) fatal("node key seed is 32 bytes");
  ensure_sodium_initialized();
  NodeKeyPair keys;
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  if (crypto_sign_seed_keypair(pk, keys.secret_.data(), as_bytes(seed)) != 0)
    fatal("every 32-byte seed gives an Ed25519 key pair");
  keys.key_hash_ = ed25519_key_hash(keys.public_key());
  keys.key_id_ = digest_text(keys.key_hash_);
  return keys;
}

Witness sign_payload(const NodeKeyPair& keys, std::string_view channel, std::string_view payload) {
  std::string message = signed_message(signed_digest(channel, payload));
  Witness w;
  w.key_id = keys.key_id_;
  w.signature.resize(kEd25519SignatureBytes);
  if (crypto_sign_detached(reinterpret_cast<uint8_t*>(w.signature.data()), nullptr, as_bytes(message),
                           message.size(), keys.secret_.data()) != 0)
    fatal("Ed25519 signing cannot fail");
  return w;
}

// ---- Trusted keys and checks ------------------------------------------------

const Ed25519PublicKey* KeyRing::find(std::string_view key_id) const {
  auto it = keys_.find(key_id);
  return it == keys_.end() ? nullptr : &it->second;
}

Result<ContentHash, SignatureError> register_key(KeyRing& ring, std::string_view public_key) {
  if (public_key.size() != kEd25519PublicKeyBytes) return Err(SignatureError::bad_key());
  ensure_sodium_initialized();
  // Refuses encodings that do not decompress, non-canonical encodings, points
  // of small order and points with a small-order component. A small-order key
  // makes the cofactorless check pass for a forged signature on any message.
  if (crypto_core_ed25519_is_valid_point(as_bytes(public_key)) != 1) return Err(SignatureError::bad_key());
  Ed25519PublicKey key;
  std::memcpy(key.bytes.data(), public_key.data(), key.bytes.size());
  key.key_hash = ed25519_key_hash(public_key);
  ContentHash hash = key.key_hash;
  std::string key_id = digest_text(hash);
  ring.keys_.insert_or_assign(std::move(key_id), std::move(key));
  return hash;
}

Result<ContentHash, SignatureError> verify_signature(const KeyRing& ring, const ContentHash& digest,
                                                     const Witness& witness) {
  if (witness.scheme && *witness.scheme != 1) return Err(SignatureError::unsupported_scheme(*witness.scheme));
  const Ed25519PublicKey* key = ring.find(witness.key_id);
  if (!key) return Err(SignatureError::unknown_key(witness.key_id));
  if (witness.signature.size() != kEd25519SignatureBytes) return Err(SignatureError::bad_signature());
  const uint8_t* sig = as_bytes(witness.signature);
  // libsodium refuses a non-canonical S as well; the check is kept here so the
  // rule does not depend on how the library was built.
  if (!is_canonical_ed25519_scalar(sig + 32)) return Err(SignatureError::bad_signature());

  std::string message = signed_message(digest);
  // Cofactorless: R' = [S]B - [k]A encoded and compared with R byte for byte.
  // libsodium additionally refuses an R of small order. For a key in the
  // prime-order subgroup (every key a ring accepts) the only such R that could
  // pass is the identity, which needs a nonce of zero: RFC 8032 signing derives
  // the nonce from a hash and never gives it, so honest signatures verify alike.
  if (crypto_sign_verify_detached(sig, as_bytes(message), message.size(), key->bytes.data()) != 0)
    return Err(SignatureError::bad_signature());
  return key->key_hash;
}

Result<ContentHash, SignatureError> verify_payload_signature(const KeyRing& ring, std::string_view channel,
                                                             std::string_view payload, const Witness& witness) {
  return verify_signature(ring, signed_digest(channel, payload), witness);
}

}  // namespace orvel
