// Small helpers the JSON dispatchers and pages share: the repository a name
// concerns (the unit of access control), lower-case hex, and the signing
// request a browser's passkey signs.
//
//   strip_git_suffix("acme/site.git")              -> "acme/site"
//   owner_repo_of("acme/site.git")                 -> "acme/site"
//   owner_repo_of("acme/site/ws-1")                -> "acme/site"   (later segments ignored)
//   owner_repo_of("acme")  owner_repo_of("/site")  -> nothing
//   repo_of_ref_key("acme/site.git:refs/heads/a:b") -> "acme/site"  (only the first ':' splits)
//   repo_of_ref_key("refs/heads/main")             -> nothing
//   hex_lower("\x0a\xff")                          -> "0aff"
//
// A SigningRequest for (channel, op):
//   payload_hex = hex_lower(encode_view_op(op))
//   challenge   = base64url_encode(digest_text(signed_digest(channel, payload)))   no padding
// The browser hands the challenge's decoded bytes (the digest text) to its
// passkey as the WebAuthn challenge and submits the op with payload_hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/hex.h"              // hex_lower
#include "common/repo_name.h"   // strip_git_suffix, repo_of_ref_key
#include "view/view_op.h"

namespace orvel {

// "owner/repo" of a name's first two '/'-separated segments, with one trailing
// ".git" removed from the joined text; nothing when either is missing or empty.
std::optional<std::string> owner_repo_of(std::string_view name);

struct SigningRequest {
  std::string payload_hex;  // the op's canonical bytes, lower-case hex
  std::string challenge;    // base64url (no padding) of the signed digest's text
  bool operator==(const SigningRequest&) const = default;
};

SigningRequest signing_request_for_op(std::string_view channel, const ViewOp& op);

}  // namespace orvel
