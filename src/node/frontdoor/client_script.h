// /static/webauthn.js: the browser pages' client script, held in the program,
// and its entity tag: W/"{}" filled with the first 18 characters of the
// digest text of the BLAKE3 hash of the script ("1e-" and 15 hex digits),
// computed once per process.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

std::string_view client_script();

// The tag of `script`; script_etag() is the tag of client_script().
std::string script_etag_of(std::string_view script);
const std::string& script_etag();

}  // namespace orvel
