// The platform API's read documents, as route_platform answers them before
// the dispatcher narrows (filter_by_read_grants) and pages them:
//
//   GET /api/view      view_document_reply: the whole, unpaged view document
//   GET /api/reviews   reviews_reply: {"pending": {...}} for ?reviewer=
#pragma once

#include <string>
#include <string_view>

#include "node/access/grant_table.h"
#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"

namespace orvel {

ApiReply view_document_reply(const PlatformState& platform);
ApiReply reviews_reply(const PlatformState& platform, std::string_view target);

// Narrows a 200 body of /api/view or /api/reviews to what `user` may read
// under `grants`; any other target or body goes back unchanged.
std::string filter_by_read_grants(const GrantTable& grants, const std::string& user, std::string_view target,
                                  std::string body);

}  // namespace orvel
