// Whether a request's client has closed its side of the connection, for
// work that has no need to go on without it: a caller that waits for work
// another request runs (a shared readiness check) stops waiting, so a crowd
// of clients that gave up holds no request slot.
//
// A client that has shut only its sending side after a whole request (a
// half-close) looks the same: such a caller answers at once with what it has
// rather than waiting, and is still answered.
#pragma once

#include "node/http/http_request.h"

namespace orvel::http {

// True once poll() reports POLLRDHUP, POLLHUP or POLLERR on the request's
// hangup_fd; false for a request without one.
bool client_hung_up(const HttpRequest& request);

}  // namespace orvel::http
