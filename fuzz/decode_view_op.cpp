// libFuzzer target: arbitrary bytes into decode_view_op. Whatever decodes must
// survive a round trip through the canonical encoding: decoding the encoding
// gives the same op, and encoding that op gives the same bytes. A refusal must
// carry the position suffix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "view/op_decode.h"
#include "view/op_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  orvel::Result<orvel::ViewOp, orvel::ViewError> op = orvel::decode_view_op(input);
  if (!op) {
    if (op.error().message.find(" at line ") == std::string::npos) orvel::fatal("refusal without a position");
    return 0;
  }
  std::string canonical = orvel::encode_view_op(*op);
  orvel::Result<orvel::ViewOp, orvel::ViewError> again = orvel::decode_view_op(canonical);
  if (!again) orvel::fatal("canonical bytes do not decode: " + again.error().debug());
  if (!(*again == *op)) orvel::fatal("canonical bytes decode to another op");
  if (orvel::encode_view_op(*again) != canonical) orvel::fatal("re-encoding changed the bytes");
  return 0;
}
