// The session cookie and the redirects that set and clear it.
//
//   session_cookie("1e-ab..", "https")
//     -> "orvel_session=1e-ab..; Path=/; Max-Age=43200; SameSite=Lax; HttpOnly; Secure"
//   cleared_session_cookie("http")
//     -> "orvel_session=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly"
//
// The redirect answers are built here and sent by send_empty_response with
// status 303; they carry no body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/http/http_request.h"

namespace orvel::http {

// The Set-Cookie text of a new session; "; Secure" exactly when the public
// scheme is "https".
std::string session_cookie(std::string_view token, std::string_view scheme);
// The Set-Cookie text that clears the session cookie (Max-Age 0).
std::string cleared_session_cookie(std::string_view scheme);

// Where a sign-in form's `next` value may send the browser: the value when it
// is present, not empty, begins with '/' but not "//", and holds no '\' and no
// control character; otherwise "/".
std::string local_redirect_target(std::optional<std::string_view> next);

// A local path as a Location value: each byte outside ASCII becomes '%' and
// two upper-case hex digits, since a header value carries ASCII only.
//   ascii_location("/r/\xC3\xA9") -> "/r/%C3%A9"
std::string ascii_location(std::string_view target);

// 303 See Other to `target`, headers in order Location (ascii_location of the
// target), Set-Cookie (the session cookie), Cache-Control "no-store".
Response signin_redirect(std::string_view token, std::string_view target, std::string_view scheme);

// The sign-out answer: 303 to "/", headers Location, Set-Cookie (the clearing
// cookie), Cache-Control "no-store".
Response signout_redirect(std::string_view scheme);

}  // namespace orvel::http
