// POST /api/prepare: the node half of a comment signed in the browser. The page
// sends what the person wants to say; the node builds the unsigned op, encodes
// it exactly as it will be signed and answers the challenge the passkey signs.
// The page then submits the payload through /api/submit with scheme 2 on the
// user's own channel. Nothing is kept between the two calls: a prepared op
// that is never submitted leaves no trace.
//
// Request body (JSON): {"kind":"comment","id":"<review id>","body":"<text>"}
// `kind` is compared after trimming white space; `id` and `body` are trimmed
// and must not be empty; the body holds at most kMaxBrowserCommentChars
// characters (code points, not bytes).
//
// Reply 200, keys in sorted order:
//   {"challenge":"MWUt...","channel":"ada","comment":"1e-<64 hex>","payload_hex":"0a01..."}
// where `comment` is the new comment's id (the digest text of a throwaway
// Ed25519 public key, the same form as a key id), `payload_hex` the op's
// canonical bytes and `challenge` their signing request on the channel
// (signing_request_for_op).
//
// Refusals (every body is {"error": text}):
//   400 "body must be JSON"
//   400 "`kind` must be \"comment\"; a verdict is prepared in the page"
//   400 "`id` (the review) and `body` (the comment) are required"
//   400 "a comment is at most 4096 characters"
// The body limit (413) and, with an ACL, the 404 for a method other than POST
// are the caller's.
#pragma once

#include <cstddef>
#include <string_view>

#include "node/platform/api_reply.h"

namespace orvel {

inline constexpr size_t kMaxBrowserCommentChars = 4096;

// The reply to a prepare request from `user` (the op's channel and author)
// whose body has already been read within the API body limit.
ApiReply prepare_comment_reply(std::string_view user, std::string_view body);

}  // namespace orvel
