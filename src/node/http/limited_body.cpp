#include "node/http/limited_body.h"

#include <algorithm>
#include <limits>

namespace orvel::http {

namespace {

// What is left of a body over the limit is read and dropped this much at a time.
constexpr size_t kDrainPiece = 8192;

// One read, retried while interrupted by a signal.
Result<size_t, IoError> read_once(BodyReader& reader, char* buf, size_t len) {
  while (true) {
    Result<size_t, IoError> n = reader.read(buf, len);
    if (n || n.error().kind != IoError::Kind::Interrupted) return n;
  }
}

}  // namespace

LimitedBody read_limited_body(BodyReader& reader, uint64_t limit) {
  // Without a limit the bytes wanted are unbounded; with one, limit + 1 shows
  // whether the body is longer than the limit.
  const uint64_t wanted =
      limit == 0 || limit == std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : limit + 1;
  // Read through a buffer on the stack and keep only what arrived: most
  // bodies are a few hundred bytes, and sizing the string ahead of each read
  // would clear a large buffer for every request.
  std::string bytes;
  char buf[64 * 1024];
  while (bytes.size() < wanted) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(wanted - bytes.size(), sizeof buf));
    Result<size_t, IoError> n = read_once(reader, buf, room);
    if (!n) return LimitedBody{LimitedBody::ReadError{std::move(n.error())}};
    if (*n == 0) return LimitedBody{LimitedBody::Body{std::move(bytes)}};
    bytes.append(buf, *n);
  }
  if (limit == 0 || bytes.size() <= limit) return LimitedBody{LimitedBody::Body{std::move(bytes)}};

  // Over the limit: drop what was kept and count the rest of the body.
  const uint64_t kept = bytes.size();
  std::string().swap(bytes);
  uint64_t actual = kept;
  while (true) {
    Result<size_t, IoError> n = read_once(reader, buf, kDrainPiece);
    if (!n) return LimitedBody{LimitedBody::TooLarge{limit, limit + 1}};
    if (*n == 0) break;
    actual += *n;
  }
  return LimitedBody{LimitedBody::TooLarge{limit, actual}};
}

}  // namespace orvel::http
