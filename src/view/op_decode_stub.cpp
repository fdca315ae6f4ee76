// TEMPORARY stand-in until the op decoder lands: refuses every payload.
#include "view/op_decode.h"

namespace orvel {

Result<ViewOp, ViewError> decode_view_op(std::string_view) {
  return Err(ViewError::decode("op decoding is not available in this build"));
}

}  // namespace orvel
