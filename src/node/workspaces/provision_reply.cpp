#include "node/workspaces/provision_reply.h"

#include <cstdio>
#include <string>

namespace orvel {

ApiReply provision_error_reply(uint16_t status, RefusalCode code, std::string_view message, std::string_view hint) {
  return ApiReply{status, refusal_body(refusal_with_text(code, message, hint))};
}

ApiReply refusal_text_reply(uint16_t status, std::string_view text) {
  return ApiReply{status, refusal_body(refusal_from_text(text))};
}

ApiReply disk_fault_reply(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "orvel: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  return api_error(500, std::string(what) + "; the node's log names the cause");
}

}  // namespace orvel
