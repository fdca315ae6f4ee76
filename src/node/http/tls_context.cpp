#include "node/http/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace orvel::http {

void SslCtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

namespace {

// Drains OpenSSL's error queue of this thread into one line, oldest first.
std::string openssl_error_text(std::string_view fallback) {
  std::string text;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (text.empty()) text = fallback;
  return text;
}

IoError tls_error(std::string_view fallback) {
  return IoError::custom(IoError::Kind::Other, openssl_error_text(fallback));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A key protected by a passphrase is refused instead of prompting on a tty.
int no_passphrase(char*, int, int, void*) { return 0; }

BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// TLS 1.2 suites with ECDHE and an AEAD cipher; TLS 1.3 keeps OpenSSL's own.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

Result<SslCtxPtr, TlsFault> make_tls_server_context(const TlsPem& pem) {
  auto fail = [](TlsPart part, IoError error) { return Err(TlsFault{part, std::move(error)}); };
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(TlsPart::Library, tls_error("SSL_CTX_new failed"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1) return fail(TlsPart::Library, tls_error("no usable cipher"));

  // The leaf certificate, then every further certificate as the chain.
  BioPtr cert_bio = memory_bio(pem.certificate_chain);
  if (!cert_bio) return fail(TlsPart::Library, tls_error("BIO_new_mem_buf failed"));
  X509* leaf = PEM_read_bio_X509_AUX(cert_bio.get(), nullptr, no_passphrase, nullptr);
  if (leaf == nullptr) {
    ERR_clear_error();
    return fail(TlsPart::Certificate, IoError::custom(IoError::Kind::Other, std::string(kNoCertificateChain)));
  }
  const int used = SSL_CTX_use_certificate(ctx.get(), leaf);
  X509_free(leaf);
  if (used != 1) return fail(TlsPart::Certificate, tls_error("the certificate could not be used"));
  for (;;) {
    X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, no_passphrase, nullptr);
    if (extra == nullptr) {
      // The end of the text leaves "no start line" behind; anything else is a
      // damaged certificate in the chain.
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return fail(TlsPart::Certificate, tls_error("a chain certificate could not be read"));
    }
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return fail(TlsPart::Certificate, tls_error("a chain certificate could not be used"));
    }
  }

  BioPtr key_bio = memory_bio(pem.private_key);
  if (!key_bio) return fail(TlsPart::Library, tls_error("BIO_new_mem_buf failed"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr);
  if (key == nullptr) return fail(TlsPart::PrivateKey, tls_error("the private key could not be read"));
  const int key_used = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  // OpenSSL checks the key against the certificate as it takes it.
  if (key_used != 1) return fail(TlsPart::Pair, tls_error("the private key could not be used"));
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail(TlsPart::Pair, tls_error("the private key does not match the certificate"));
  return ctx;
}

}  // namespace orvel::http
