// The compact JSON text of a Refusal, the form in which the decider and the
// landing gate hand every refusal back through the sequencer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/platform/refusal.h"

namespace orvel {

std::string refusal_text(RefusalCode code, std::string message, std::string_view hint,
                         std::optional<std::string> expected = std::nullopt,
                         std::optional<std::string> actual = std::nullopt);

}  // namespace orvel
