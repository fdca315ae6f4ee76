// Every answer the node gives over HTTP leaves through send_response (or
// send_empty_response for a bodiless one), which adds the header every
// response carries and reports what became of the write for the request log.
// The small senders around it fix the header sets of the common answers;
// the header texts here are the node's security-header vocabulary, shared
// with the page senders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/io_error.h"
#include "node/http/http_request.h"

namespace orvel::http {

// Header texts.
inline constexpr std::string_view kNosniff = "nosniff";                         // X-Content-Type-Options
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kNoStore = "no-store";                        // Cache-Control
inline constexpr std::string_view kPrivateNoCache = "private, no-cache";        // Cache-Control
inline constexpr std::string_view kSameOrigin = "same-origin";                  // Referrer-Policy

// The Content-Security-Policy of pages: no script at all.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
// The policy of pages that load the node's own client script.
inline constexpr std::string_view kScriptedPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "script-src 'self'; connect-src 'self'";

// What became of one response: Written with the status and body length the
// caller named (the length is what the answer's body holds, also for HEAD
// where none is sent), or Failed with the error of the write.
class SendOutcome {
 public:
  static SendOutcome written(std::uint16_t status, std::uint64_t bytes) { return SendOutcome(Written{status, bytes}); }
  static SendOutcome failed(IoError error) { return SendOutcome(Failed{std::move(error)}); }

  bool is_written() const { return std::holds_alternative<Written>(value_); }
  // The status and body length of a written answer; 0 for a failed one.
  std::uint16_t status() const { return is_written() ? std::get<Written>(value_).status : 0; }
  std::uint64_t bytes() const { return is_written() ? std::get<Written>(value_).bytes : 0; }
  // The write's error; null for a written answer.
  const IoError* error() const { return is_written() ? nullptr : &std::get<Failed>(value_).error; }

 private:
  struct Written {
    std::uint16_t status;
    std::uint64_t bytes;
  };
  struct Failed {
    IoError error;
  };
  explicit SendOutcome(std::variant<Written, Failed> v) : value_(std::move(v)) {}
  std::variant<Written, Failed> value_;
};

// Adds X-Content-Type-Options "nosniff", has the server write the response
// and reports the outcome. status must be the response's own; it and
// body_length are only recorded. The request is finished afterwards.
SendOutcome send_response(RequestPtr request, Response response, std::uint16_t status, std::uint64_t body_length);

// The same for an answer without a body (303, 304); its bytes are 0.
SendOutcome send_empty_response(RequestPtr request, Response response, std::uint16_t status);

// JSON text with Content-Type "application/json" and Cache-Control "no-store".
SendOutcome send_json(RequestPtr request, std::uint16_t status, std::string body);

// An HTML page that loads the node's client script: Content-Type, Cache-Control
// "no-store", Referrer-Policy "same-origin" and the scripted page policy.
SendOutcome send_html_with_script(RequestPtr request, std::uint16_t status, std::string html);

// The 304 answer to a conditional request whose If-None-Match matched:
// ETag, Content-Security-Policy, Cache-Control "private, no-cache",
// Referrer-Policy "same-origin", no body. Send it with send_empty_response.
// A non-ASCII or control character in the ETag is fatal ("etag header").
Response static_asset_headers(std::string_view etag, std::string_view policy);

// 413 with {"actual_bytes":M,"error":"request body too large","limit_bytes":N}
// and Content-Type "application/json" alone.
SendOutcome body_too_large_reply(RequestPtr request, std::uint64_t limit, std::uint64_t actual);

// The body of that answer; the server sends it itself for a Content-Length
// over the limit, before reading the body.
std::string body_too_large_text(std::uint64_t limit, std::uint64_t actual);

// The text with "\n" appended.
std::string with_line_feed(std::string text);

}  // namespace orvel::http
