// The request thread's last line of defence: a handler that throws, with a
// standard exception or anything else, ends its own request with a 500 and
// one line on standard error naming the path, and the thread returns normally.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "node/frontdoor/request_context.h"

namespace orvel {
namespace {

// A request whose body throws on the first read, as a handler bug would.
class ThrowingBodyRequest final : public http::HttpRequest {
 public:
  ThrowingBodyRequest(std::string target, std::function<void()> thrower, std::optional<http::Response>& answer)
      : target_(std::move(target)), body_(std::move(thrower)), answer_(answer) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const http::Headers& headers() const override { return headers_; }
  const std::string& peer_address() const override { return peer_; }
  http::BodyReader& body() override { return body_; }
  Status<IoError> respond(http::Response response) override {
    answer_ = std::move(response);
    return Ok{};
  }
  Result<http::BodyWriter*, IoError> respond_streaming(std::uint16_t, http::Headers) override {
    return Err(IoError::custom(IoError::Kind::Other, "not streamed here"));
  }
  bool answered() const override { return answer_.has_value(); }

 private:
  struct Body final : http::BodyReader {
    explicit Body(std::function<void()> t) : thrower(std::move(t)) {}
    Result<std::size_t, IoError> read(char*, std::size_t) override {
      thrower();
      return std::size_t{0};
    }
    std::function<void()> thrower;
  };

  std::string method_ = "POST";
  std::string target_;
  http::Headers headers_ = {{"Host", "node.test"}, {"Content-Length", "20"}};
  std::string peer_ = "127.0.0.1";
  Body body_;
  std::optional<http::Response>& answer_;
};

TEST(RequestThread, AHandlerThatThrowsAnswers500AndTheThreadReturns) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("boom"); }},
      {"anything else", [] { throw 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<http::Response> answer;
    RequestContext ctx;
    // The sign-in form reads its body first: the read is where it throws.
    ctx.request = std::make_unique<ThrowingBodyRequest>("/signin?next=/query-secret", c.thrower, answer);
    auto metrics = std::make_shared<http::MetricsCounters>();
    ctx.metrics = metrics;
    ctx.sessions = std::make_shared<http::SessionStore>();
    ctx.public_limiter = std::make_shared<http::PublicLimiter>();
    ctx.api_body_limit = 1024;

    ::testing::internal::CaptureStderr();
    run_request_thread(std::move(ctx));
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, "{\"error\":\"the node failed while answering this request\"}\n");
    EXPECT_NE(err.find("\"/signin\""), std::string::npos) << err;
    EXPECT_EQ(err.find("query-secret"), std::string::npos) << "the query may hold secrets: " << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_EQ(metrics->failed_total.load(), 1u) << "the 500 is counted like any answer";
  }
}

}  // namespace
}  // namespace orvel
