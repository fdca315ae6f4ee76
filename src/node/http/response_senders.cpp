/*
 * Builds the node's common answers and hands them to the request for writing. The senders each
 * assemble status, headers and body, then go through send_response, which adds the shared header,
 * writes and turns the result into a SendOutcome. Header texts are checked on the way in, and a
 * bad one ends in fatal rather than in a malformed response.
 */
#include "node/http/response_senders.h"

#include <utility>

#include "common/result.h"

namespace orvel::http {

namespace {

bool is_header_name_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // Together with letters and digits, these are the characters HTTP allows in a header name.
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(t)) return true;
  return false;
}

// Printable ASCII, space and tab: what a header value built by the node holds.
bool is_ascii_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // This also refuses CR and LF, which would end the header early.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// A header from the node's own texts; these always form valid headers.
Header static_header(std::string_view name, std::string_view value) {
  bool ok = !name.empty() && is_ascii_header_value(value);
  for (char c : name) ok = ok && is_header_name_char(static_cast<unsigned char>(c));
  if (!ok) fatal("static header");
  return Header{std::string(name), std::string(value)};
}

}  // namespace

// Takes over the request, which must not be null, and drops its hold on it before returning,
// whether or not the write succeeded. The status and length come as separate arguments because the
// response itself is moved into respond.
SendOutcome send_response(RequestPtr request, Response response, std::uint16_t status, std::uint64_t body_length) {
  if (!request) fatal("a response needs its request");
  response.headers.push_back(static_header("X-Content-Type-Options", kNosniff));
  Status<IoError> sent = request->respond(std::move(response));
  request.reset();
  if (!sent) return SendOutcome::failed(std::move(sent.error()));
  return SendOutcome::written(status, body_length);
}

SendOutcome send_empty_response(RequestPtr request, Response response, std::uint16_t status) {
  // Drops any body left in the response, so that what is sent agrees with the recorded length of
  // 0.
  response.body.clear();
  return send_response(std::move(request), std::move(response), status, 0);
}

SendOutcome send_json(RequestPtr request, std::uint16_t status, std::string body) {
  Response response;
  response.status = status;
  response.headers.push_back(static_header("Content-Type", kJsonContentType));
  response.headers.push_back(static_header("Cache-Control", kNoStore));
  // Taken before the move below, after which the string's content is unspecified.
  const std::uint64_t length = body.size();
  response.body = std::move(body);
  return send_response(std::move(request), std::move(response), status, length);
}

SendOutcome send_html_with_script(RequestPtr request, std::uint16_t status, std::string html) {
  Response response;
  response.status = status;
  response.headers.push_back(static_header("Content-Type", kHtmlContentType));
  response.headers.push_back(static_header("Cache-Control", kNoStore));
  response.headers.push_back(static_header("Referrer-Policy", kSameOrigin));
  response.headers.push_back(static_header("Content-Security-Policy", kScriptedPagePolicy));
  const std::uint64_t length = html.size();
  response.body = std::move(html);
  return send_response(std::move(request), std::move(response), status, length);
}

Response static_asset_headers(std::string_view etag, std::string_view policy) {
  // Checked apart from static_header so that the fatal text names the ETag. The policy goes
  // through static_header instead.
  if (!is_ascii_header_value(etag)) fatal("etag header");
  Response response;
  // The caller must pass this same 304 to send_empty_response, which does not read it from the
  // response.
  response.status = 304;
  response.headers.push_back(Header{"ETag", std::string(etag)});
  response.headers.push_back(static_header("Content-Security-Policy", policy));
  response.headers.push_back(static_header("Cache-Control", kPrivateNoCache));
  response.headers.push_back(static_header("Referrer-Policy", kSameOrigin));
  return response;
}

// Plain concatenation needs no JSON escaping, since only the two numbers vary. The parameters run
// opposite to the keys: limit 10 and actual 25 give "actual_bytes":25 first and "limit_bytes":10
// last.
std::string body_too_large_text(std::uint64_t limit, std::uint64_t actual) {
  return "{\"actual_bytes\":" + std::to_string(actual) +
         ",\"error\":\"request body too large\",\"limit_bytes\":" + std::to_string(limit) + "}";
}

// Does not go through send_json, which would add Cache-Control.
SendOutcome body_too_large_reply(RequestPtr request, std::uint64_t limit, std::uint64_t actual) {
  std::string body = body_too_large_text(limit, actual);
  Response response;
  response.status = 413;
  response.headers.push_back(static_header("Content-Type", kJsonContentType));
  const std::uint64_t length = body.size();
  response.body = std::move(body);
  return send_response(std::move(request), std::move(response), 413, length);
}

std::string with_line_feed(std::string text) {
  text += '\n';
  return text;
}

}  // namespace orvel::http
