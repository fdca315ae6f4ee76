/*
 * Builds the sign-in and sign-out redirects, which share one response builder and one cookie
 * builder and differ only in target, cookie value and lifetime. signin_redirect encodes its target
 * but does not judge it, so a `next` value has to go through local_redirect_target first.
 */
#include "node/http/signin_redirect.h"

#include "node/http/query_string.h"
#include "node/http/session_store.h"

namespace orvel::http {

namespace {

// Setting and clearing both use this name and path; a browser replaces a cookie only when these
// agree.
std::string cookie_text(std::string_view value, std::string_view max_age, std::string_view scheme) {
  std::string out(kSessionCookieName);
  out += '=';
  out += value;
  out += "; Path=/; Max-Age=";
  out += max_age;
  out += "; SameSite=Lax; HttpOnly";
  if (scheme == "https") out += "; Secure";
  return out;
}

Response redirect(std::string_view location, std::string cookie) {
  Response r;
  r.status = 303;
  r.headers.push_back(Header{"Location", ascii_location(location)});
  r.headers.push_back(Header{"Set-Cookie", std::move(cookie)});
  r.headers.push_back(Header{"Cache-Control", "no-store"});
  return r;
}

}  // namespace

std::string ascii_location(std::string_view target) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  // `c` must be unsigned: a signed char of 0xC3 would be negative and pass as ASCII. Here its
  // halves 12 and 3 give "%C3".
  for (unsigned char c : target) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string session_cookie(std::string_view token, std::string_view scheme) {
  return cookie_text(token, std::to_string(kSessionLifeSecs), scheme);
}

std::string cleared_session_cookie(std::string_view scheme) { return cookie_text("", "0", scheme); }

std::string local_redirect_target(std::optional<std::string_view> next) {
  if (!next || !is_safe_local_path(*next)) return "/";
  return std::string(*next);
}

Response signin_redirect(std::string_view token, std::string_view target, std::string_view scheme) {
  return redirect(target, session_cookie(token, scheme));
}

Response signout_redirect(std::string_view scheme) { return redirect("/", cleared_session_cookie(scheme)); }

}  // namespace orvel::http
