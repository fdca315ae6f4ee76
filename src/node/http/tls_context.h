// The TLS side of the server: one OpenSSL server context built from the PEM
// texts of the certificate chain and the private key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace orvel::http {

// The PEM texts as read from --tls-cert and --tls-key. The certificate text
// holds the leaf certificate first, then any intermediates.
struct TlsPem {
  std::string certificate_chain;
  std::string private_key;
};

// The error text when the certificate text holds no certificate at all.
inline constexpr std::string_view kNoCertificateChain = "Couldn't extract certificate chain from config.";

struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxFree>;

// Which of the two texts a failure is about, so that the start can name the
// option: the certificate text, the key text, the key against the
// certificate, or neither (OpenSSL itself).
enum class TlsPart { Certificate, PrivateKey, Pair, Library };
struct TlsFault {
  TlsPart part = TlsPart::Library;
  IoError error;
};

// A server context for TLS 1.2 and 1.3 with forward-secret AEAD ciphers, the
// certificate, its chain and the key, after OpenSSL's check that the key
// matches the certificate. Errors (kind Other): kNoCertificateChain when the
// certificate text holds no certificate, else the text of OpenSSL's error
// queue for the step that failed.
Result<SslCtxPtr, TlsFault> make_tls_server_context(const TlsPem& pem);

}  // namespace orvel::http
