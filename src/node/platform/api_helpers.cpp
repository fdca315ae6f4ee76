/*
 * Cuts a slash-separated name down to its repository and turns an op into the two texts a
 * browser's passkey signing needs, keeping no state between calls.
 */
#include "node/platform/api_helpers.h"

#include "common/base64.h"
#include "oplog/content_hash.h"
#include "oplog/signatures.h"
#include "view/op_encode.h"

namespace orvel {

std::optional<std::string> owner_repo_of(std::string_view name) {
  size_t first = name.find('/');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  size_t second = name.find('/', first + 1);
  std::string_view repo = second == std::string_view::npos
                              ? name.substr(first + 1)
                              : name.substr(first + 1, second - first - 1);
  if (repo.empty()) return std::nullopt;
  // For "acme/site/ws-1", first is 4 and repo is "site", so 4 + 1 + 4 keeps the nine characters
  // "acme/site".
  return strip_git_suffix(name.substr(0, first + 1 + repo.size()));
}

SigningRequest signing_request_for_op(std::string_view channel, const ViewOp& op) {
  // One encoding feeds both results, so the challenge covers exactly the bytes given as hex.
  std::string payload = encode_view_op(op);
  ContentHash digest = signed_digest(channel, payload);
  return SigningRequest{hex_lower(payload), base64url_encode(digest_text(digest))};
}

}  // namespace orvel
