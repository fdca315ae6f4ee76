// decode_view_op: the op's canonical (or any accepted) bytes back into a ViewOp.
#pragma once

#include <string_view>

#include "common/result.h"
#include "view/view_error.h"
#include "view/view_op.h"

namespace orvel {

Result<ViewOp, ViewError> decode_view_op(std::string_view bytes);

}  // namespace orvel
