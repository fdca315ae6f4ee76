// json_text: the one way the node turns a JSON value into text it writes out
// (API answers, journals, manifests, webhook payloads).
//
// Strings in a value may carry bytes that came from a request or a file and
// are not UTF-8. The library's default writer throws on them; json_text
// writes each invalid byte as U+FFFD (EF BF BD) instead, so writing a value
// never fails and never ends the thread that writes it.
//
//   json_text({{"channel", "a\xB1"}})     -> {"channel":"a\uFFFD"} as UTF-8 bytes
//   json_text(value, 2)                    the same, indented by two spaces
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

// Compact text when `indent` is negative, else one member per line indented
// by `indent` spaces; invalid UTF-8 in strings is replaced, never an error.
std::string json_text(const nlohmann::json& value, int indent = -1);

}  // namespace orvel
