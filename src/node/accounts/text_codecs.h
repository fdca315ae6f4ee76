// Internal: the two text codecs the account code needs until the shared ones
// of src/common take their place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::accounts_text {

// Standard base64 alphabet; every '=' at the end dropped, any other character
// outside the alphabet refused; a lone last character gives no byte.
std::optional<std::string> base64_decode_core(std::string_view text);

// Each maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace orvel::accounts_text
