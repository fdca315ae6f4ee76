// The refusal reply of the workspace endpoints: a status and the compact JSON
// of a Refusal with the code, `error` and `next` (no expected or actual).
//
//   provision_error_reply(409, RefusalCode::WorkspaceState, "…", "…")
//     -> ApiReply{409, {"code":"workspace_state","error":"…","next":"…"}}
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"
#include "node/platform/refusal.h"

namespace orvel {

ApiReply provision_error_reply(uint16_t status, RefusalCode code, std::string_view message, std::string_view hint);

// A refusal text (as the sequencer or an authorization check gives it) as a
// reply: its Refusal body, with `status`.
ApiReply refusal_text_reply(uint16_t status, std::string_view text);

// The answer to a workspace op the sequencer refused: a refusal of the log's
// writer is the node's trouble, answered as every op the disk refuses is (503,
// Retry-After, writer_failure_reply.h); any other refusal is 409 with its body.
ApiReply sequencer_refusal_reply(std::string_view text);

// 503 as above once the log's writer has stopped: the view may then hold an op
// that never became durable (a workspace whose creation was refused, an
// archive that was refused), so no answer is read from it until the node has
// restarted from its log. Nothing while the writer runs.
std::optional<ApiReply> writer_stopped_reply(const PlatformState& platform);

// A 500 for a fault of the node's disk. The client reads what failed,
// {"error":"{what}; the node's log names the cause"}, and never a path of the
// node's disk; the node's standard error gets "orvel: {what}: {detail}", the
// detail with its paths.
ApiReply disk_fault_reply(std::string_view what, std::string_view detail);

}  // namespace orvel
