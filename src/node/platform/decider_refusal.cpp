/*
 * Assembles a refusal and turns it into text; the expected and actual values are set before
 * serialising, and stay absent when the caller gives none.
 */
#include "node/platform/decider_refusal.h"

namespace orvel {

std::string refusal_text(RefusalCode code, std::string message, std::string_view hint,
                         std::optional<std::string> expected, std::optional<std::string> actual) {
  Refusal refusal = make_refusal(code, std::move(message), std::string(hint));
  refusal.expected = std::move(expected);
  refusal.actual = std::move(actual);
  return refusal_body(refusal);
}

}  // namespace orvel
