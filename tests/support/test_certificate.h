// A self-signed P-256 certificate and its key for a test, made by the
// openssl tool on this machine (PEM, no passphrase, valid two days).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace orvel::testing {

inline void make_self_signed_certificate(const std::string& cert, const std::string& key) {
  ChildRun r = run_child({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"});
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace orvel::testing
