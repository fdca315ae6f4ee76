// route_platform: the signed-op endpoints and the read documents, after the
// API dispatcher has read the body and checked the caller's grants.
//
//   POST /api/submit          handle_submit
//   POST /api/submit-batch    handle_submit_batch
//   POST /api/git-update      the pre-receive hook's push (or one ref update)
//   POST /api/git-abort       an older hook's retraction of an accepted update
//   POST /api/appeal          review governance's appeal of a newcomer attempt
//   GET  /api/view, /api/view?...   view document
//   GET  /api/reviews...      pending reviews
//   GET  /api/log...          log paging
//
// POST targets compare whole; anything else is 404 {"error":"no such endpoint"}.
#pragma once

#include <memory>
#include <string_view>

#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"
#include "oplog/passkey.h"
#include "view/validate_op.h"

namespace orvel {

// `unseen_reviews`: review ids the sender may not see (handle_submit's).
// `relying_party`: the node's own origin as the request reached it, for the
// passkey assertions of the submit endpoints (submit_endpoint.h).
ApiReply route_platform(PlatformState& platform, std::string_view method, std::string_view target,
                        std::string_view body, std::shared_ptr<const ReviewIdSet> unseen_reviews = nullptr,
                        std::shared_ptr<const RelyingParty> relying_party = nullptr);

}  // namespace orvel
