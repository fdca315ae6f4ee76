// /theme: stores the reader's palette in the cookie `theme` and sends the
// reader back with 303. "light" and "dark" (exactly) are kept for a year;
// anything else, or nothing, clears the cookie so the browser's own scheme
// applies again. Every page reads the cookie back with theme_from_cookie.
//
//   theme_cookie("dark", "https") -> "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly; Secure"
//   theme_cookie("Dark", "http")  -> "theme=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/http/http_request.h"
#include "node/http/response_senders.h"

namespace orvel {

std::string theme_cookie(std::optional<std::string_view> set, std::string_view scheme);

// 303 to `return_path`, which the caller has checked is a local path without
// control characters (local_return_path), with the cookie, Cache-Control
// "no-store" and Referrer-Policy "same-origin". The Location carries the path
// as ascii_location (signin_redirect.h) writes it.
http::SendOutcome handle_theme(http::RequestPtr request, std::optional<std::string_view> set,
                               const std::string& return_path, std::string_view scheme);

}  // namespace orvel
