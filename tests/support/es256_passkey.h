// A passkey as a browser's authenticator holds it: a P-256 key pair made with
// OpenSSL, its public half as the DER SubjectPublicKeyInfo the node stores
// (base64url), and WebAuthn get-assertions (ES256) over a challenge text,
// made on a page of a given origin.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/hex.h"

namespace orvel::testing {

struct PasskeyAssertion {
  std::string authenticator_data;
  std::string client_data_json;
  std::string signature;  // DER ECDSA
};

// What is wrong with an assertion a test makes: each makes one the node did
// not ask for, for itself, though the right key signs it over the right
// challenge.
enum class AssertionFault {
  None,
  OtherOrigin,             // made on a page of https://evil.example, for its relying party
  OtherPort,               // made on a page of another port of the node's host
  OtherRelyingParty,       // the node's origin, but evil.example's relying-party hash
  NoUserPresence,          // flags: user verified, not present
  FlagsZero,               // no flag at all
  NoAuthenticatorData,     // empty
  ShortAuthenticatorData,  // 36 bytes
  DuplicatedType,          // "type":"webauthn.create" and then "type":"webauthn.get"
};

struct AssertionFaultCase {
  AssertionFault fault;
  const char* what;
};

inline constexpr AssertionFaultCase kAssertionFaults[] = {
    {AssertionFault::OtherOrigin, "another origin"},
    {AssertionFault::OtherPort, "another port"},
    {AssertionFault::OtherRelyingParty, "another relying party"},
    {AssertionFault::NoUserPresence, "no user presence"},
    {AssertionFault::FlagsZero, "flags 0"},
    {AssertionFault::NoAuthenticatorData, "empty authenticator data"},
    {AssertionFault::ShortAuthenticatorData, "short authenticator data"},
    {AssertionFault::DuplicatedType, "a duplicated type"},
};

class Es256Passkey {
 public:
  Es256Passkey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  ~Es256Passkey() { EVP_PKEY_free(key_); }
  Es256Passkey(const Es256Passkey&) = delete;
  Es256Passkey& operator=(const Es256Passkey&) = delete;

  bool ok() const { return key_ != nullptr; }

  // DER SubjectPublicKeyInfo (91 bytes).
  std::string spki() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key_, &der);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  }

  // An assertion a browser makes on a page of `origin` ("http://host:port")
  // whose client data names `challenge` (already in its base64url form): the
  // relying party is the origin's host, the user is present and verified.
  PasskeyAssertion assert_challenge(std::string_view challenge, std::string_view origin) const {
    PasskeyAssertion a;
    a.authenticator_data = authenticator_data(rp_id_of(origin), 0x05);
    a.client_data_json = client_data("webauthn.get", challenge, origin);
    a.signature = sign(a.authenticator_data, a.client_data_json);
    return a;
  }

  // As assert_challenge, with `fault` (for the node whose pages are `origin`).
  PasskeyAssertion assert_with_fault(std::string_view challenge, std::string_view origin, AssertionFault fault) const {
    std::string page(origin);
    std::string rp = rp_id_of(origin);
    uint8_t flags = 0x05;
    std::string type = "webauthn.get";
    switch (fault) {
      case AssertionFault::OtherOrigin: page = "https://evil.example", rp = "evil.example"; break;
      case AssertionFault::OtherPort: page = other_port(origin); break;
      case AssertionFault::OtherRelyingParty: rp = "evil.example"; break;
      case AssertionFault::NoUserPresence: flags = 0x04; break;
      case AssertionFault::FlagsZero: flags = 0; break;
      default: break;
    }
    PasskeyAssertion a;
    a.authenticator_data = authenticator_data(rp, flags);
    if (fault == AssertionFault::NoAuthenticatorData) a.authenticator_data.clear();
    if (fault == AssertionFault::ShortAuthenticatorData) a.authenticator_data.resize(36);
    a.client_data_json = client_data(type, challenge, page);
    if (fault == AssertionFault::DuplicatedType) a.client_data_json.insert(1, R"("type":"webauthn.create",)");
    a.signature = sign(a.authenticator_data, a.client_data_json);
    return a;
  }

  // The origin with the port after its last ':' one higher (8418 for 8417),
  // or ":1" added when it names none.
  static std::string other_port(std::string_view origin) {
    size_t colon = origin.rfind(':');
    if (colon == std::string_view::npos || origin.substr(colon + 1).find_first_not_of("0123456789") !=
                                               std::string_view::npos || colon + 1 == origin.size()) {
      return std::string(origin) + ":1";
    }
    return std::string(origin.substr(0, colon + 1)) + std::to_string(std::stoul(std::string(origin.substr(colon + 1))) + 1);
  }

  // The host of an origin, without scheme and port: the relying-party id.
  static std::string rp_id_of(std::string_view origin) {
    std::string_view host = origin.substr(origin.find("://") == std::string_view::npos ? 0 : origin.find("://") + 3);
    if (!host.empty() && host.front() == '[') return std::string(host.substr(0, host.find(']') + 1));
    return std::string(host.substr(0, host.find(':')));
  }

  // SHA-256(rp_id), `flags`, and a signature count of 1.
  static std::string authenticator_data(std::string_view rp_id, uint8_t flags) {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(rp_id.data()), rp_id.size(), hash);
    std::string out(reinterpret_cast<char*>(hash), sizeof hash);
    out.push_back(static_cast<char>(flags));
    out.append("\x00\x00\x00\x01", 4);
    return out;
  }

  static std::string client_data(std::string_view type, std::string_view challenge, std::string_view origin) {
    return R"({"type":")" + std::string(type) + R"(","challenge":")" + std::string(challenge) + R"(","origin":")" +
           std::string(origin) + R"(","crossOrigin":false})";
  }

  // DER ECDSA signature of authenticator data || SHA-256(client data).
  std::string sign(std::string_view authenticator, std::string_view client_data_json) const {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(client_data_json.data()), client_data_json.size(), hash);
    const std::string message = std::string(authenticator) + std::string(reinterpret_cast<char*>(hash), sizeof hash);
    std::string signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
            1) {
      signature.resize(len);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
        signature.resize(len);
      } else {
        signature.clear();
      }
    }
    EVP_MD_CTX_free(ctx);
    return signature;
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace orvel::testing
