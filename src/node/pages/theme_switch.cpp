/*
 * Builds the Set-Cookie value that stores or clears the palette, and answers with an empty 303
 * that carries it to the browser.
 */
#include "node/pages/theme_switch.h"

#include "node/http/signin_redirect.h"

namespace orvel {

std::string theme_cookie(std::optional<std::string_view> set, std::string_view scheme) {
  std::string cookie;
  // Only these two exact words are copied into the header, so no other query text can add
  // attributes to the cookie. Max-Age=0 in the other branch makes the browser drop a stored one.
  if (set && (*set == "light" || *set == "dark")) {
    cookie = "theme=";
    cookie += *set;
    cookie += "; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly";
  } else {
    cookie = "theme=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly";
  }
  if (scheme == "https") cookie += "; Secure";
  return cookie;
}

http::SendOutcome handle_theme(http::RequestPtr request, std::optional<std::string_view> set,
                               const std::string& return_path, std::string_view scheme) {
  http::Response response;
  response.status = 303;
  response.headers = {{"Location", http::ascii_location(return_path)},
                      {"Set-Cookie", theme_cookie(set, scheme)},
                      {"Cache-Control", std::string(http::kNoStore)},
                      {"Referrer-Policy", std::string(http::kSameOrigin)}};
  return http::send_empty_response(std::move(request), std::move(response), 303);
}

}  // namespace orvel
