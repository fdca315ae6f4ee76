// Body framing the server does not read is refused, never guessed at: a
// Transfer-Encoding whose last coding is not chunked, one beside a
// Content-Length, and one on HTTP/1.0 get one answer and a closed
// connection, so the body's bytes never pass for a request of their own.
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "node/http/http_server.h"
#include "node/http/response_senders.h"

namespace orvel::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// How many "HTTP/1.x nnn " status lines `raw` holds.
size_t answers_in(const std::string& raw) {
  size_t count = 0;
  for (size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) {
    const bool status_line = at + 13 <= raw.size() && std::isdigit(static_cast<unsigned char>(raw[at + 9])) &&
                             std::isdigit(static_cast<unsigned char>(raw[at + 10])) &&
                             std::isdigit(static_cast<unsigned char>(raw[at + 11])) && raw[at + 12] == ' ';
    if (status_line) ++count;
  }
  return count;
}

TEST(BodyFraming, FramingTheServerDoesNotReadGetsOneAnswerAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string head;  // request line and framing headers, without the blank line
    int status;
  };
  const std::string post = "POST /submit HTTP/1.1\r\nHost: t\r\n";
  const Case cases[] = {
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n", 400},
      {"identity", post + "Transfer-Encoding: identity\r\n", 400},
      {"chunked, then gzip", post + "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked over two lines, gzip last", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"empty", post + "Transfer-Encoding: \r\n", 400},
      {"gzip beside a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
      {"chunked beside a length", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked on HTTP/1.0", "POST /submit HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n", 400},
      {"gzip before chunked", post + "Transfer-Encoding: gzip, chunked\r\n", 501},
  };
  std::atomic<int> handled{0};
  ServerRig rig([&](RequestPtr r) {
    ++handled;
    (void)send_json(std::move(r), 200, "{}");
  });
  // The body is a whole request of its own, as a smuggler would send it.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const Case& c : cases) {
    RawClient client(rig.port());
    ASSERT_TRUE(client.connected());
    client.send(c.head + "\r\n" + smuggled);
    const std::string raw = client.read_until_close(5000ms);
    EXPECT_EQ(status_of(raw), c.status) << c.name << ": " << raw;
    EXPECT_EQ(answers_in(raw), 1u) << c.name << ": " << raw;
    EXPECT_EQ(header_of(raw, "Connection"), std::optional<std::string>("close")) << c.name;
  }
  EXPECT_EQ(handled.load(), 0) << "no request, smuggled or not, reached a handler";
}

// What the server reads stays as it was: chunked alone, in any case and
// with spaces, and a Content-Length.
TEST(BodyFraming, ChunkedAndContentLengthAreRead) {
  ServerRig rig([](RequestPtr r) {
    std::string body;
    char buf[256];
    for (;;) {
      auto n = r->body().read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    (void)send_json(std::move(r), 200, body);
  });
  const std::string cases[] = {
      "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  Chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
      "POST /a HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (const std::string& request : cases) {
    RawClient client(rig.port());
    client.send(request);
    const std::string response = client.read_response();
    EXPECT_EQ(status_of(response), 200) << request;
    EXPECT_EQ(body_of(response), "hello") << request;
  }
}

}  // namespace
}  // namespace orvel::http
