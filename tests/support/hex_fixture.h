// Bytes of a hex fixture; a malformed fixture fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/hex.h"

namespace orvel {

inline std::string unhex(std::string_view text) {
  std::optional<std::string> bytes = hex_decode(text);
  if (!bytes) ADD_FAILURE() << "bad hex fixture " << text;
  return bytes.value_or(std::string());
}

}  // namespace orvel
