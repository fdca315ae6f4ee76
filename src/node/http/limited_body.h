// Reading a request body under a byte limit.
//
// At most limit + 1 bytes are ever held. A body longer than the limit is read
// to its end through one 8192-byte buffer and counted, so the client is told
// how much it sent (body_too_large_reply answers TooLarge with 413).
//
//   read_limited_body(body, 10)  on 10 bytes     -> LimitedBody::Body
//   read_limited_body(body, 10)  on 100000 bytes -> TooLarge{limit 10, actual 100000}
//   read_limited_body(body, 0)   on any body     -> Body (0 means no limit)
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/io_error.h"
#include "node/http/http_request.h"

namespace orvel::http {

struct LimitedBody {
  struct Body {
    std::string bytes;
  };
  struct TooLarge {
    uint64_t limit = 0;
    // Every byte the client sent as far as the node counted: the whole body,
    // or limit + 1 when a read failed while the rest was being drained.
    uint64_t actual = 0;
  };
  struct ReadError {
    IoError error;
  };

  std::variant<Body, TooLarge, ReadError> outcome;

  const Body* body() const { return std::get_if<Body>(&outcome); }
  const TooLarge* too_large() const { return std::get_if<TooLarge>(&outcome); }
  const ReadError* read_error() const { return std::get_if<ReadError>(&outcome); }
};

// Reads the body under `limit` bytes (0 = no limit). Reads interrupted by a
// signal are retried; any other read error gives ReadError, except while an
// oversized body is being drained, where it ends the count.
LimitedBody read_limited_body(BodyReader& reader, uint64_t limit);

}  // namespace orvel::http
