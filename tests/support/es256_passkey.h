// A passkey as a browser's authenticator holds it: a P-256 key pair made with
// OpenSSL, its public half as the DER SubjectPublicKeyInfo the node stores
// (base64url), and WebAuthn get-assertions (ES256) over a challenge text.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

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

  // An assertion whose client data names `challenge` (already in its
  // base64url form), signed over authenticator data || SHA-256(client data).
  PasskeyAssertion assert_challenge(std::string_view challenge) const {
    PasskeyAssertion a;
    a.authenticator_data = std::string(32, '\x11') + std::string("\x05\x00\x00\x00\x01", 5);
    a.client_data_json = R"({"type":"webauthn.get","challenge":")" + std::string(challenge) +
                         R"(","origin":"http://127.0.0.1"})";
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.client_data_json.data()), a.client_data_json.size(), hash);
    const std::string message = a.authenticator_data + std::string(reinterpret_cast<char*>(hash), sizeof hash);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
            1) {
      a.signature.resize(len);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(a.signature.data()), &len,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
        a.signature.resize(len);
      } else {
        a.signature.clear();
      }
    }
    EVP_MD_CTX_free(ctx);
    return a;
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace orvel::testing
