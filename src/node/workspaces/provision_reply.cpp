#include "node/workspaces/provision_reply.h"

#include <string>

namespace orvel {

ApiReply provision_error_reply(uint16_t status, RefusalCode code, std::string_view message, std::string_view hint) {
  return ApiReply{status, refusal_body(refusal_with_text(code, message, hint))};
}

ApiReply refusal_text_reply(uint16_t status, std::string_view text) {
  return ApiReply{status, refusal_body(refusal_from_text(text))};
}

}  // namespace orvel
