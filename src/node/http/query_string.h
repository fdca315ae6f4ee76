// Reading the query of a request target (path and query together).
//
// The query is the text after the first '?'. Its pieces are split at '&', each
// piece at its first '='; names compare exactly on the undecoded text, and a
// piece without '=' never matches, even when it equals the name.
//
//   raw_query_value("/s?repo=a/b%20c#x", "repo")  -> "a/b%20c"   as sent, cut at '#'
//   query_param("/s?q=+hello+world+", "q")        -> "hello world"
//   query_param("/s?q=a%2Fb", "q")                -> nothing     decodes to a '/'
//   local_return_path("/theme?to=%2Fr%2Fx")       -> "/r/x"
//   local_return_path("/theme?to=//evil.example") -> "/"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::http {

// The undecoded value of the first piece named `name`; the query ends at the
// first '#' after the '?'. No '?' means no query.
std::optional<std::string> raw_query_value(std::string_view target, std::string_view name);

// The decoded value: the raw value with '+' read as "%20", decoded by
// decode_path_segment (so a value decoding to a '/' or a control character, or
// holding a '%' without two hex digits, is absent), trimmed of white space;
// an empty result is absent.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// query_param, except that a decoded '/' is kept: for free text a page
// searches or filters with ("team/tools"), never for a value that becomes a
// path piece.
std::optional<std::string> query_text_param(std::string_view target, std::string_view name);

// The `to` parameter of /theme as a local path, "/" when it is missing or not
// safe to redirect to. The query is not cut at '#'. Only the first piece that
// begins "to=" counts; its value is percent-decoded ('+' stays '+') and must be
// UTF-8, begin with '/' but not "//", and hold no '\' and no control character.
std::string local_return_path(std::string_view target);

// True when a text is a local path a browser may be sent to: it begins with
// '/', is "/" alone or has a second character other than '/', and holds no
// '\' and no control character (below U+0020, or U+007F to U+009F). Text that
// is not UTF-8 is not.
bool is_safe_local_path(std::string_view text);

}  // namespace orvel::http
