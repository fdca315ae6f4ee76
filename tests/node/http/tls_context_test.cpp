/*
 * Checks that a TLS server context is built from PEM text that can serve, and that unusable text
 * is refused with an error naming the part to blame. Each test gets a certificate and key made
 * anew, then passes that pair on, lengthens its chain or replaces one half. Only the result and
 * its error are examined; no connection is opened.
 */
#include "node/http/tls_context.h"

#include <gtest/gtest.h>

#include "http_test_support.h"

namespace orvel::http {
namespace {

using testing::TempDir;

class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override { pem_ = testing::make_test_certificate(dir_.path()); }

  // A second key pair, for a key that does not belong to the certificate.
  TlsPem other_pair() {
    // The returned pair holds PEM text, not paths, so it stays usable once this local directory
    // object is gone.
    TempDir other;
    return testing::make_test_certificate(other.path());
  }

  TempDir dir_;
  TlsPem pem_;
};

TEST_F(TlsContextTest, BuildsFromACertificateAndItsKey) {
  auto ctx = make_tls_server_context(pem_);
  EXPECT_TRUE(ctx.ok()) << ctx.error().error.text();
}

TEST_F(TlsContextTest, AcceptsAChainAfterTheLeaf) {
  TlsPem chained = pem_;
  // Appending keeps the leaf first, where the key is matched against it.
  chained.certificate_chain += other_pair().certificate_chain;
  auto ctx = make_tls_server_context(chained);
  EXPECT_TRUE(ctx.ok()) << ctx.error().error.text();
}

TEST_F(TlsContextTest, RefusesWhatCannotServe) {
  const TlsPem other = other_pair();
  struct Case {
    const char* what;
    TlsPem pem;
    std::string exact;      // the exact error text, when fixed
    std::string contains;   // else a piece of OpenSSL's error text
    TlsPart part;           // the text the start names
  };
  // In the last row both halves are valid alone, so only comparing them can fail, hence Pair
  // rather than PrivateKey.
  const Case cases[] = {
      {"no certificate", {"", pem_.private_key}, "Couldn't extract certificate chain from config.", "", TlsPart::Certificate},
      {"only a key as certificate", {pem_.private_key, pem_.private_key},
       "Couldn't extract certificate chain from config.", "", TlsPart::Certificate},
      {"garbage certificate", {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", pem_.private_key},
       "Couldn't extract certificate chain from config.", "", TlsPart::Certificate},
      {"no key", {pem_.certificate_chain, ""}, "", "DECODER routines", TlsPart::PrivateKey},
      {"key of another certificate", {pem_.certificate_chain, other.private_key}, "", "key values mismatch", TlsPart::Pair},
  };
  for (const Case& c : cases) {
    auto ctx = make_tls_server_context(c.pem);
    // Must stop the test here, as the lines below read an error that a built context would not
    // have.
    ASSERT_FALSE(ctx.ok()) << c.what;
    const IoError& error = ctx.error().error;
    EXPECT_EQ(ctx.error().part, c.part) << c.what;
    EXPECT_EQ(error.kind, IoError::Kind::Other) << c.what;
    if (!c.exact.empty()) {
      EXPECT_EQ(error.text(), c.exact) << c.what;
    }
    if (!c.contains.empty()) {
      EXPECT_NE(error.text().find(c.contains), std::string::npos) << c.what << ": " << error.text();
    }
  }
}

}  // namespace
}  // namespace orvel::http
