// The senders' header sets and outcomes, against a request that records
// what it was asked to write. The real server's side of the same answers is
// in http_server_test.cpp.
#include "node/http/response_senders.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvel::http {
namespace {

// Lives outside the request because a sender takes ownership of the request and destroys it. The
// test reads the response and the destroyed flag from here afterwards, so a Recorded must outlive
// the request that refers to it.
struct Recorded {
  std::optional<Response> response;
  bool destroyed = false;
};

// Stands in for a server connection. The accessors return fixed values, while body() and
// respond_streaming() abort, so a sender that read the body or streamed its answer would end the
// test run at once.
class RecordingRequest final : public HttpRequest {
 public:
  RecordingRequest(Recorded& rec, std::optional<IoError> fail = std::nullopt) : rec_(rec), fail_(std::move(fail)) {}
  ~RecordingRequest() override { rec_.destroyed = true; }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return method_; }
  const Headers& headers() const override { return headers_; }
  const std::string& peer_address() const override { return method_; }
  BodyReader& body() override { std::abort(); }
  Status<IoError> respond(Response response) override {
    // Stored before the failure check, so a request set up to fail still records what it was asked
    // to write.
    rec_.response = std::move(response);
    answered_ = true;
    if (fail_) return Err(*fail_);
    return Ok{};
  }
  Result<BodyWriter*, IoError> respond_streaming(std::uint16_t, Headers) override { std::abort(); }
  bool answered() const override { return answered_; }

 private:
  Recorded& rec_;
  std::optional<IoError> fail_;
  std::string method_ = "GET";
  Headers headers_;
  bool answered_ = false;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Flattens headers into pairs that compare with ==. Order, spelling and duplicates all count, so a
// sender that swaps two headers fails its case.
HeaderList list_of(const Response& r) {
  HeaderList out;
  for (const Header& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

TEST(ResponseSenders, PolicyTexts) {
  EXPECT_EQ(kPagePolicy.size(), 106u);
  EXPECT_EQ(kScriptedPagePolicy.size(), 145u);
  // The scripted policy is the page policy plus a 39-character suffix, which is how 106 becomes
  // 145.
  EXPECT_EQ(std::string(kScriptedPagePolicy), std::string(kPagePolicy) + "; script-src 'self'; connect-src 'self'");
}

TEST(ResponseSenders, EachSenderWritesItsHeadersInOrder) {
  struct Case {
    const char* name;
    std::function<SendOutcome(RequestPtr)> send;
    std::uint16_t status;
    std::string body;
    // Kept apart from the body so that the 303 and 304 cases can state zero bytes outright.
    std::uint64_t bytes;
    HeaderList headers;
  };
  const std::string json = "{\"a\":1}";
  const std::string html = "<!doctype html><p>hi</p>";
  // The call passes the limit first and the actual size second, so 1048576 must land in
  // limit_bytes and 2000000 in actual_bytes.
  const std::string too_large = "{\"actual_bytes\":2000000,\"error\":\"request body too large\",\"limit_bytes\":1048576}";
  const Case cases[] = {
      {"send_json", [&](RequestPtr r) { return send_json(std::move(r), 201, json); }, 201, json, json.size(),
       {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}},
      {"send_html_with_script", [&](RequestPtr r) { return send_html_with_script(std::move(r), 200, html); }, 200, html,
       html.size(),
       {{"Content-Type", "text/html; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "same-origin"},
        {"Content-Security-Policy", std::string(kScriptedPagePolicy)},
        {"X-Content-Type-Options", "nosniff"}}},
      {"body_too_large_reply", [](RequestPtr r) { return body_too_large_reply(std::move(r), 1048576, 2000000); }, 413,
       too_large, too_large.size(),
       {{"Content-Type", "application/json"}, {"X-Content-Type-Options", "nosniff"}}},
      {"static_asset_headers",
       [](RequestPtr r) { return send_empty_response(std::move(r), static_asset_headers("W/\"0a1b\"", kPagePolicy), 304); },
       304, "", 0,
       {{"ETag", "W/\"0a1b\""},
        {"Content-Security-Policy", std::string(kPagePolicy)},
        {"Cache-Control", "private, no-cache"},
        {"Referrer-Policy", "same-origin"},
        {"X-Content-Type-Options", "nosniff"}}},
      {"send_empty_response",
       [](RequestPtr r) {
         Response redirect;
         redirect.status = 303;
         redirect.headers.push_back({"Location", "/account"});
         // Set on purpose: the case expects an empty body and zero bytes, so send_empty_response
         // has to discard what the caller left here.
         redirect.body = "dropped";
         return send_empty_response(std::move(r), std::move(redirect), 303);
       },
       303, "", 0, {{"Location", "/account"}, {"X-Content-Type-Options", "nosniff"}}},
  };
  for (const Case& c : cases) {
    Recorded rec;
    SendOutcome outcome = c.send(std::make_unique<RecordingRequest>(rec));
    // An assertion rather than an expectation, because the lines below dereference the response.
    ASSERT_TRUE(rec.response.has_value()) << c.name;
    // The flag is set by the request's destructor, so it also shows that nothing kept the request
    // alive past the call.
    EXPECT_TRUE(rec.destroyed) << c.name << ": the sender finishes the request";
    EXPECT_EQ(rec.response->status, c.status) << c.name;
    EXPECT_EQ(rec.response->body, c.body) << c.name;
    EXPECT_EQ(list_of(*rec.response), c.headers) << c.name;
    ASSERT_TRUE(outcome.is_written()) << c.name;
    EXPECT_EQ(outcome.status(), c.status) << c.name;
    EXPECT_EQ(outcome.bytes(), c.bytes) << c.name;
    EXPECT_EQ(outcome.error(), nullptr) << c.name;
  }
}

TEST(ResponseSenders, AFailedWriteIsAFailedOutcome) {
  Recorded rec;
  // The request reports EPIPE from respond(), which must surface as BrokenPipe. The outcome then
  // carries status 0 and 0 bytes, although 200 and a two-byte body were passed in.
  SendOutcome outcome = send_json(std::make_unique<RecordingRequest>(rec, IoError::from_errno(EPIPE)), 200, "{}");
  EXPECT_FALSE(outcome.is_written());
  ASSERT_NE(outcome.error(), nullptr);
  EXPECT_EQ(outcome.error()->kind, IoError::Kind::BrokenPipe);
  EXPECT_EQ(outcome.status(), 0);
  EXPECT_EQ(outcome.bytes(), 0u);
  EXPECT_TRUE(rec.destroyed);
}

TEST(ResponseSenders, WithLineFeed) {
  // One line feed is appended and the inner ones stay as they are; empty text becomes a lone line
  // feed.
  EXPECT_EQ(with_line_feed("{\n  \"a\": 1\n}"), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(with_line_feed(""), "\n");
}

TEST(ResponseSendersDeathTest, AnETagThatIsNoHeaderTextIsFatal) {
  // The first tag holds the non-ASCII bytes c3 a9. The second holds CR LF, which would begin
  // another header line. Each must end the process with a message matching "etag header".
  EXPECT_DEATH((void)static_asset_headers("W/\"\xc3\xa9\"", kPagePolicy), "etag header");
  EXPECT_DEATH((void)static_asset_headers("W/\"a\"\r\nSet-Cookie: x=1", kPagePolicy), "etag header");
}

}  // namespace
}  // namespace orvel::http
