// The answer to a signed op the log's writer could not take: 503 with
// Retry-After, never a 400, because nothing is wrong with the op. The body is
// the refusal object of the platform API (code `unclassified`):
//
//   the disk is full   {"code":"unclassified","error":"the op log cannot be written: no space left on device",
//                       "next":"retry in 30 seconds: ..."}
//   any other failure  the same, with the writer's own text ("log append failed: ...",
//                      "ordered but not durable: ...", "log is not durable: writer stopped accepting")
//
// The writer has stopped by then and the node exits with status 75 at its
// run loop's next turn, so the retry reaches the restarted node.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "node/platform/api_reply.h"
#include "node/platform/refusal.h"
#include "sequencer/sequencer_request.h"

namespace orvel {

inline constexpr uint64_t kWriterFailureRetryAfterSecs = 30;
inline constexpr std::string_view kStorageFullText = "the op log cannot be written: no space left on device";
inline constexpr std::string_view kWriterFailureHint =
    "retry in 30 seconds: this node stops and its supervisor restarts it; writes land again once the disk that "
    "holds the op log can take them";

// The refusal a writer failure is answered with (the disk-full text in place
// of the writer's own when that is the cause).
Refusal writer_failure_refusal(WriterFailure failure, std::string_view refusal_text);

// 503 with Retry-After 30 and writer_failure_refusal's body when the text is
// a refusal of the log's writer; nothing for any other refusal.
std::optional<ApiReply> writer_failure_reply(std::string_view refusal_text);

}  // namespace orvel
