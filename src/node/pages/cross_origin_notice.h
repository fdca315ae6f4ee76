// The answer to a state-changing form posted from another site (the people
// page's forms, the join page's claim form): a 403 notice, code
// "cross_origin", sent before anything of the request is read or changed.
#pragma once

#include "node/http/http_request.h"
#include "node/http/response_senders.h"

namespace orvel {

http::SendOutcome send_cross_origin_notice(http::RequestPtr request);

}  // namespace orvel
