#include "node/api/browser_prepare.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/utf8.h"
#include "node/http/internal_token.h"
#include "node/platform/api_helpers.h"

namespace orvel {

namespace {

constexpr std::string_view kKindRefusal = "`kind` must be \"comment\"; a verdict is prepared in the page";
constexpr std::string_view kFieldsRefusal = "`id` (the review) and `body` (the comment) are required";

// The member's text trimmed of white space, or nothing when it is absent or
// not a string.
std::optional<std::string_view> trimmed_member(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return trim_unicode_white_space(it->get_ref<const std::string&>());
}

// Code points of well-formed UTF-8 (what the JSON parser hands out): every
// byte that does not continue a sequence starts one.
size_t code_points(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A fresh id no one can predict or collide with: the digest text of a
// throwaway Ed25519 public key, made (and its secret half wiped) exactly as
// the node's internal token is.
std::string new_comment_id() { return make_internal_token(); }

}  // namespace

ApiReply prepare_comment_reply(std::string_view user, std::string_view body_text) {
  const nlohmann::json body = nlohmann::json::parse(body_text, nullptr, false);
  if (body.is_discarded()) return api_error(400, "body must be JSON");
  if (!body.is_object()) return api_error(400, kKindRefusal);
  std::optional<std::string_view> kind = trimmed_member(body, "kind");
  if (!kind || *kind != "comment") return api_error(400, kKindRefusal);
  std::optional<std::string_view> review = trimmed_member(body, "id");
  std::optional<std::string_view> text = trimmed_member(body, "body");
  if (!review || !text || review->empty() || text->empty()) return api_error(400, kFieldsRefusal);
  if (code_points(*text) > kMaxBrowserCommentChars) {
    return api_error(400, "a comment is at most " + std::to_string(kMaxBrowserCommentChars) + " characters");
  }

  ViewOp op;
  op.format_version = 1;
  std::string comment = new_comment_id();
  op.kind = op::PostComment{std::string(*review), comment, std::string(user), std::string(*text)};
  SigningRequest request = signing_request_for_op(user, op);
  nlohmann::json reply = {{"challenge", std::move(request.challenge)},
                          {"channel", user},
                          {"comment", std::move(comment)},
                          {"payload_hex", std::move(request.payload_hex)}};
  return ApiReply{200, json_text(reply)};
}

}  // namespace orvel
