// Passkey (WebAuthn ES256) assertions over a signed digest.
//
// A passkey witness has scheme 2 and carries the assertion's DER ECDSA
// `signature`, its `authenticator_data` and its `client_data_json`. It signs
// the digest D for the relying party P (the node's own origin and id) when
//   - the client data is one JSON object (only white space after it) with
//     each of `type`, `challenge` and `origin` at most once, whose `type` is
//     exactly "webauthn.get", whose `origin` is exactly P's origin, and whose
//     `challenge` is exactly base64url(digest_text(D)): for a BLAKE3 digest
//     the 67-character text "1e-..." gives a 90-character challenge, URL-safe
//     alphabet, no padding;
//   - the authenticator data is at least 37 bytes: its first 32 are the
//     SHA-256 of P's id and bit 0 (user present) of byte 32 is set;
//   - the signature is a valid ECDSA P-256 / SHA-256 signature by the
//     credential key (DER SubjectPublicKeyInfo, 91 bytes for an enrolled key)
//     of   authenticator_data || SHA-256(client_data_json).
// So an assertion a page of another origin asked for (another host, another
// port, another scheme, a parent domain's relying party) or one an
// authenticator made without the user signs nothing here.
//
// The cryptography runs in the openssl command-line tool, found through PATH:
//   openssl dgst -sha256 -binary                       (client data on stdin)
//   openssl pkey -pubin -inform DER -in key.der -out key.pem
//   openssl dgst -sha256 -verify key.pem -signature signature.der message.bin
// The last two run in a fresh work directory "orvel-es256-{pid}-{n}" inside
// $TMPDIR (or /tmp when TMPDIR is unset or empty). The directory is made with
// mode 0700 and never reused: when the name is taken (an earlier process with
// the same pid left it) the next number is tried. Its files are created
// exclusively and never through a link, and the directory with everything in
// it is removed before the check returns, whatever the outcome.
//
// Every call blocks its thread until the child processes it started have
// ended. Any thread may call; concurrent checks use different directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/web_origin.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "oplog/signatures.h"

namespace orvel {

inline constexpr uint16_t kPasskeyScheme = 2;
// The authenticator data's fixed part: rpIdHash (32), flags (1), signCount (4).
inline constexpr size_t kAuthenticatorDataMin = 37;
inline constexpr uint8_t kUserPresentFlag = 0x01;

// Whom an assertion must have been made for: the origin the node's pages are
// served from and the relying-party id its client script asks the browser for
// (the host of that origin, without its port).
struct RelyingParty {
  std::string origin;  // scheme "://" host [":" port], as a browser writes it in the client data
  std::string id;      // host alone
};

// The relying party of a node whose pages are served as `scheme` "://" `host`
// (`host` as the Host header gives it, the port included when there is one):
// the origin as a browser serializes it in the client data (common/web_origin.h:
// lower case, no default port) and its host, the same origin the cross-origin
// check of writes holds a request's Origin to. Nothing when web_origin gives
// nothing.
std::optional<RelyingParty> relying_party_of(std::string_view scheme, std::string_view host);

// The challenge a passkey must have signed for `digest`:
// base64url_encode(digest_text(digest)).
std::string expected_challenge(const ContentHash& digest);

// Checks a scheme-2 witness as a signature of `digest` by the credential
// public key (DER SubjectPublicKeyInfo bytes, used unchanged), made for
// `party`. An absent scheme is UnsupportedScheme(1) and any scheme other than
// 2 UnsupportedScheme(that); missing passkey fields, client data that is not
// one object, a repeated `type`, `challenge` or `origin`, a `type` other than
// "webauthn.get" or a missing challenge are BadSignature; no relying party
// (`party` null), another origin, authenticator data shorter than 37 bytes,
// another relying party's hash or no user presence are ForeignAssertion
// naming which; a challenge other than expected_challenge(digest) is
// ChallengeMismatch. None of these starts a child process. Then the ES256
// check decides.
Status<SignatureError> check_passkey_assertion(std::string_view public_key, const ContentHash& digest,
                                               const Witness& witness, const RelyingParty* party);

// ES256 through openssl: Ok when `signature` (DER) is a valid ECDSA signature
// by `public_key` (DER SubjectPublicKeyInfo) of SHA-256(message); BadSignature
// when openssl refuses the key or the signature; Verifier with the error's
// text when the work directory cannot be made or written, or openssl cannot be
// started or waited for.
Status<SignatureError> verify_es256_with_openssl(std::string_view public_key, std::string_view message,
                                                 std::string_view signature);

// The 32-byte SHA-256 of `data` through `openssl dgst -sha256 -binary`; Verifier
// with the error's text when openssl cannot be started, written to or waited
// for, and Verifier("openssl dgst failed") when it fails or writes other than
// 32 bytes.
Result<std::string, SignatureError> sha256_with_openssl(std::string_view data);

// Verifier carrying the text of an I/O error met while starting or running openssl.
SignatureError openssl_failure(const IoError& error);

// The work directory an ES256 check with sequence number `n` tries first, and
// how many sequence numbers this process has taken so far (the next check
// tries `es256_work_dir(es256_work_dirs_taken())`). For tests and diagnostics.
std::filesystem::path es256_work_dir(uint64_t n);
uint64_t es256_work_dirs_taken();

}  // namespace orvel
