/*
 * Turns an OpLogError into debug text: the kind's name, with the I/O error or quoted detail where
 * it has one.
 */
#include "common/debug_string.h"
#include "oplog/op_log_store.h"

namespace orvel {

std::string OpLogError::debug() const {
  switch (kind) {
    case Kind::HeadMismatch: return "HeadMismatch";
    case Kind::Io: return "Io(" + io.debug() + ")";
    case Kind::Corrupt: return "Corrupt(" + debug_quoted(detail) + ")";
    case Kind::TooLong: return "TooLong(" + debug_quoted(detail) + ")";
  }
  // Reached only when kind holds a value outside the enum.
  return "Io";
}

}  // namespace orvel
