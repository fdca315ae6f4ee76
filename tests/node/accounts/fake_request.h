// A request built by the test and the answer it got, for driving the
// /api/accounts dispatcher without a server.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node/http/http_request.h"

namespace orvel::testing {

// Shared between test and request, so it can be read after the dispatcher has destroyed the
// request. An empty `response` means nothing was answered.
struct CapturedAnswer {
  std::optional<http::Response> response;
};

class FakeRequest final : public http::HttpRequest {
 public:
  FakeRequest(std::string method, std::string target, http::Headers headers, std::string body,
              std::shared_ptr<CapturedAnswer> answer)
      : method_(std::move(method)),
        target_(std::move(target)),
        headers_(std::move(headers)),
        body_(std::move(body)),
        answer_(std::move(answer)) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const http::Headers& headers() const override { return headers_; }
  const std::string& peer_address() const override { return peer_; }
  http::BodyReader& body() override { return body_; }
  // Keeps the response in memory and always succeeds. A second call would replace the first
  // answer.
  Status<IoError> respond(http::Response response) override {
    answer_->response = std::move(response);
    return Ok{};
  }
  // A handler that tries to stream gets an error, and nothing is captured.
  Result<http::BodyWriter*, IoError> respond_streaming(std::uint16_t, http::Headers) override {
    return Err(IoError::custom(IoError::Kind::Other, "not streamed here"));
  }
  bool answered() const override { return answer_->response.has_value(); }

  // Reads fail with this error from the first read on.
  void fail_reads(IoError error) { body_.error = std::move(error); }

 private:
  struct Body final : http::BodyReader {
    explicit Body(std::string b) : bytes(std::move(b)) {}
    Result<std::size_t, IoError> read(char* buf, std::size_t len) override {
      // Checked before any bytes are handed out, so a failing body delivers nothing even when it
      // has content.
      if (error) return Err(*error);
      // Hands out what fits and then 0 at the end. A 19-byte body read through an 8-byte buffer
      // gives 8, 8, 3 and 0. `pos` never passes the size, so the subtraction cannot wrap.
      std::size_t n = std::min(len, bytes.size() - pos);
      std::memcpy(buf, bytes.data() + pos, n);
      pos += n;
      return n;
    }
    std::string bytes;
    std::size_t pos = 0;
    std::optional<IoError> error;
  };

  std::string method_, target_;
  http::Headers headers_;
  std::string peer_ = "127.0.0.1";
  Body body_;
  std::shared_ptr<CapturedAnswer> answer_;
};

}  // namespace orvel::testing
