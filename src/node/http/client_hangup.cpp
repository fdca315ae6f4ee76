/*
 * Asks poll() with a zero timeout, so the check never waits and consumes no request data.
 */
#include "node/http/client_hangup.h"

#include <poll.h>

namespace orvel::http {

bool client_hung_up(const HttpRequest& request) {
  const int fd = request.hangup_fd();
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace orvel::http
