/*
 * Recognizes a log writer's failure by its refusal text and builds the 503 reply for it; other
 * texts give nullopt.
 */
#include "node/platform/writer_failure_reply.h"

#include <string>

namespace orvel {

Refusal writer_failure_refusal(WriterFailure failure, std::string_view refusal_text) {
  // Only StorageFull swaps in the fixed text; every other value keeps the refusal's own.
  std::string_view error = failure == WriterFailure::StorageFull ? kStorageFullText : refusal_text;
  return refusal_with_text(RefusalCode::Unclassified, error, kWriterFailureHint);
}

std::optional<ApiReply> writer_failure_reply(std::string_view refusal_text) {
  const WriterFailure failure = writer_failure_of(refusal_text);
  if (failure == WriterFailure::None) return std::nullopt;
  return ApiReply{503, refusal_body(writer_failure_refusal(failure, refusal_text)), kWriterFailureRetryAfterSecs};
}

}  // namespace orvel
