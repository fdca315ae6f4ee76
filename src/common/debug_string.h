// The structural debug form of a text inside an error's debug form:
// between double quotes, with '"' and '\' escaped, \n \r \t \0 as two-character
// escapes, other non-printable characters as \u{hex} and each byte of no
// well-formed UTF-8 sequence as \x{hex} ("caf\xe9" -> "caf\x{e9}"). Used wherever an
// error is shown as Variant("text").
#pragma once

#include <string>
#include <string_view>

namespace orvel {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace orvel
