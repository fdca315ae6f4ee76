/*
 * Builds the replies for refused or failed workspace requests. Writer failures are told from other
 * refusals by passing the text to writer_failure_reply; what it does not recognise becomes a 409.
 */
#include "node/workspaces/provision_reply.h"

#include <cstdio>
#include <string>
#include <utility>

#include "node/platform/writer_failure_reply.h"
#include "sequencer/sequencer_request.h"

namespace orvel {

ApiReply provision_error_reply(uint16_t status, RefusalCode code, std::string_view message, std::string_view hint) {
  return ApiReply{status, refusal_body(refusal_with_text(code, message, hint))};
}

ApiReply refusal_text_reply(uint16_t status, std::string_view text) {
  return ApiReply{status, refusal_body(refusal_from_text(text))};
}

ApiReply sequencer_refusal_reply(std::string_view text) {
  if (std::optional<ApiReply> unavailable = writer_failure_reply(text)) return std::move(*unavailable);
  return refusal_text_reply(409, text);
}

std::optional<ApiReply> writer_stopped_reply(const PlatformState& platform) {
  // A missing handle or flag counts as a running writer.
  if (!platform.handle || !platform.handle->stopped || !platform.handle->stopped->load(std::memory_order_acquire))
    return std::nullopt;
  return writer_failure_reply(kWriterStoppedText);
}

ApiReply disk_fault_reply(std::string_view what, std::string_view detail) {
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "orvel: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  return api_error(500, std::string(what) + "; the node's log names the cause");
}

}  // namespace orvel
