// The HTTP server on loopback, driven by curl and by a raw socket client.
#include "node/http/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "http_test_support.h"
#include "node/http/response_senders.h"

namespace orvel::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The second parameter takes the hash of the bytes before these, so data can be hashed in pieces:
// hashing "ab" gives the same as hashing "b" with the hash of "a" as the start. The upload test
// relies on this and repeats the default start value by hand, so the two must stay equal.
std::uint64_t fnv1a(std::string_view data, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : data) {
    h ^= c;
    // Unsigned multiplication wraps modulo 2^64, which is well defined and part of the hash.
    h *= 1099511628211ull;
  }
  return h;
}

// Deterministic bytes that differ from one 64 KiB piece to the next.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The first term alone repeats every 256 bytes, which would make all 64 KiB pieces alike and
  // hide a swapped one. The second term adds one per piece: byte 0 is 0, byte 65536 is 1. The
  // whole sequence repeats after 256 pieces, that is 16 MiB.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
  return out;
}

// Collects the body until a read returns zero bytes, which marks its end. On a read error the
// caller gets only the error; the bytes gathered so far are dropped.
Result<std::string, IoError> read_all(HttpRequest& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.body().read(buf, sizeof buf);
    if (!n) return Err(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Compares names without regard to case, as HTTP header names require, and returns a copy of the
// first match's value, or nullopt when no header has the name.
std::optional<std::string> header_in(const HttpRequest& r, std::string_view name) {
  for (const Header& h : r.headers()) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    // The casts matter: std::tolower is undefined for a negative char other than EOF, and a header
    // may hold bytes above 127.
    for (std::size_t i = 0; i < name.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return h.value;
  }
  return std::nullopt;
}

// Answers with what it saw: method, target, peer, X-Test and the body.
void echo(RequestPtr r) {
  // The body is read before anything is answered. If that fails, the request is destroyed
  // unanswered on return and the server decides what the client gets.
  auto body = read_all(*r);
  if (!body) return;
  // Built as a separate string while the request is still owned here; once it is moved into
  // send_response its method and target can't be read any more. A missing X-Test shows as "-".
  const std::string text = r->method() + " " + r->target() + " " + r->peer_address() + " " +
                           header_in(*r, "x-test").value_or("-") + " " + *body;
  Response response;
  response.headers.push_back({"Content-Type", "text/plain"});
  response.body = text;
  (void)send_response(std::move(r), std::move(response), 200, text.size());
}

// Checks the shape only: a weekday that doesn't fit the date would still match.
const std::regex kImfFixdate("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");

// Sends one GET and reads its answer, leaving the connection usable for the next call. Each line
// in extra must end with its own CRLF, because the CRLF appended after it is the blank line that
// ends the head.
std::string get(RawClient& c, const std::string& path, const std::string& extra = "") {
  c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
  return c.read_response();
}

// Goes through a real client once, so that method, query string, peer address, a request header
// and the body are all seen to reach the handler.
TEST(HttpServer, AnswersCurlOverHttp) {
  ServerRig rig(echo);
  EXPECT_STREQ(rig.server().scheme(), "http");
  auto r = run_program({"curl", "-sS", "-i", "-X", "POST", "--data-binary", "hello", "-H", "X-Test: value",
                        rig.url("/a/b?c=d")});
  // An exit status of 0 says only that the transfer worked: without -f curl also exits with 0 on
  // an error status, so the HTTP status is checked by itself.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_of(r.out), 200) << r.out;
  EXPECT_EQ(body_of(r.out), "POST /a/b?c=d 127.0.0.1 value hello");
  EXPECT_EQ(header_of(r.out, "content-length"), "35");
  EXPECT_EQ(header_of(r.out, "x-content-type-options"), "nosniff");
  ASSERT_TRUE(header_of(r.out, "date").has_value());
  EXPECT_TRUE(std::regex_match(*header_of(r.out, "date"), kImfFixdate)) << *header_of(r.out, "date");
}

TEST(HttpServer, AnswersCurlOverHttpsWithACertificateMadeHere) {
  TempDir dir;
  const TlsPem pem = make_test_certificate(dir.path());
  ServerRig rig(echo, quick_limits(), pem);
  EXPECT_STREQ(rig.server().scheme(), "https");
  const std::string port = std::to_string(rig.port());
  const std::string url = "https://localhost:" + port + "/secure";
  // The URL has to name localhost for curl to check the certificate against that name, while
  // --resolve pins the name to the IPv4 loopback address without a lookup.
  const std::vector<std::string> tls = {"--cacert", (dir.path() / "cert.pem").string(), "--resolve",
                                        "localhost:" + port + ":127.0.0.1"};

  std::vector<std::string> args = {"curl", "-sS", "-i", "-H", "X-Test: tls", "--data-binary", "over tls", url};
  // Inserted at position 1 because element 0 is the program to run.
  args.insert(args.begin() + 1, tls.begin(), tls.end());
  auto r = run_program(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_of(r.out), 200) << r.out;
  EXPECT_EQ(body_of(r.out), "POST /secure 127.0.0.1 tls over tls");

  // Plain HTTP spoken to the TLS port fails that connection only.
  auto plain = run_program({"curl", "-sS", "-m", "5", "http://127.0.0.1:" + port + "/"});
  // curl must fail here, since the server expects a TLS handshake and gets a request line. The -m
  // 5 keeps the test from hanging if no side gives up.
  EXPECT_NE(plain.status, 0);

  // A chunked upload and download of a few megabytes through TLS.
  const std::string data = pattern(4 << 20);
  // A second server, since the first only echoes. PUT answers with the size and hash of what
  // arrived, anything else streams the test data down; the data is captured by reference and so is
  // declared before the rig.
  ServerRig streaming(
      [&data](RequestPtr r) {
        if (r->method() == "PUT") {
          auto body = read_all(*r);
          if (!body) return;
          (void)send_json(std::move(r), 200, std::to_string(body->size()) + " " + std::to_string(fnv1a(*body)));
          return;
        }
        auto w = r->respond_streaming(200, {});
        if (!w) return;
        // substr clips the last piece: 4,194,304 bytes make 41 pieces of 100,000 and one of
        // 94,304. The piece size is deliberately no multiple of 64 KiB, so the writes don't line
        // up with the pattern's pieces.
        for (std::size_t off = 0; off < data.size(); off += 100000) {
          if (!(*w)->write(std::string_view(data).substr(off, 100000))) return;
        }
        (void)(*w)->finish();
      },
      quick_limits(), pem);
  // The second server has its own port, and --resolve entries hold for one host and port pair, so
  // the options are built again.
  const std::string sport = std::to_string(streaming.port());
  const std::vector<std::string> stls = {"--cacert", (dir.path() / "cert.pem").string(), "--resolve",
                                         "localhost:" + sport + ":127.0.0.1"};
  {
    // With -T - curl uploads its standard input by PUT. It can't know the length beforehand, so
    // over HTTP/1.1 it sends the body chunked.
    std::vector<std::string> up = {"curl", "-sS", "-T", "-", "https://localhost:" + sport + "/up"};
    up.insert(up.begin() + 1, stls.begin(), stls.end());
    RunningProgram curl(up);
    ASSERT_TRUE(curl.write_stdin(data));
    auto res = curl.wait();
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, std::to_string(data.size()) + " " + std::to_string(fnv1a(data)));
  }
  {
    std::vector<std::string> down = {"curl", "-sS", "https://localhost:" + sport + "/down"};
    down.insert(down.begin() + 1, stls.begin(), stls.end());
    auto res = run_program(down);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out.size(), data.size());
    EXPECT_EQ(fnv1a(res.out), fnv1a(data));
  }
}

// Covers both defaults: HTTP/1.1 stays open unless told otherwise, HTTP/1.0 closes unless asked to
// stay open.
TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  ServerRig rig(echo);
  RawClient c(rig.port());
  ASSERT_TRUE(c.connected());
  const std::string first = get(c, "/one");
  EXPECT_EQ(body_of(first), "GET /one 127.0.0.1 - ");
  // Staying open is the default in HTTP/1.1, so the answer needs no Connection header to say so.
  EXPECT_FALSE(header_of(first, "connection").has_value());
  EXPECT_EQ(body_of(get(c, "/two")), "GET /two 127.0.0.1 - ");

  // Both requests leave in one send, so the second may already be in the server's input while the
  // first is being answered. It must be neither lost nor answered first.
  c.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "GET /a 127.0.0.1 - ");
  EXPECT_EQ(body_of(c.read_response()), "GET /b 127.0.0.1 - ");
  // The four are /one, /two, /a and /b. The HTTP/1.0 requests below come after this check and
  // would change the count.
  EXPECT_EQ(rig.requests_seen(), 4);

  // HTTP/1.0 keeps the connection only when asked to.
  RawClient asks(rig.port());
  asks.send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const std::string kept = asks.read_response();
  EXPECT_EQ(header_of(kept, "connection"), "keep-alive");
  // The same connection, now without the keep-alive header: the choice is made for each request
  // and doesn't carry over from the one before.
  asks.send("GET /k2 HTTP/1.0\r\n\r\n");
  const std::string last = asks.read_response();
  EXPECT_EQ(body_of(last), "GET /k2 127.0.0.1 - ");
  EXPECT_EQ(header_of(last, "connection"), "close");
  EXPECT_TRUE(asks.closed_by_peer(2000ms));
}

// Proves that the handler gets body bytes before the upload is complete: the client sends 1 MiB,
// then holds back the other 49 MiB until the handler has reported progress.
TEST(HttpServer, StreamsAFiftyMegabyteChunkedUploadAsItArrives) {
  const std::string data = pattern(50u << 20);
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> largest_read{0};
  ServerRig rig([&](RequestPtr r) {
    EXPECT_EQ(header_in(*r, "transfer-encoding"), "chunked");
    // Must equal fnv1a's default start value, or the running hash would not match the hash of the
    // whole data taken in one call.
    std::uint64_t h = 1469598103934665603ull;
    char buf[65536];
    for (;;) {
      auto n = r->body().read(buf, sizeof buf);
      if (!n) return;
      if (*n == 0) break;
      // A separate load and store is enough because just one upload is made, so one handler call
      // does the writing; the atomic is there for the test thread that reads it.
      largest_read = std::max<std::size_t>(largest_read, *n);
      h = fnv1a(std::string_view(buf, *n), h);
      received += *n;
    }
    (void)send_json(std::move(r), 200, std::to_string(received.load()) + " " + std::to_string(h));
  });
  RunningProgram curl({"curl", "-sS", "-T", "-", rig.url("/upload")});
  const std::size_t first = 1u << 20;
  ASSERT_TRUE(curl.write_stdin(std::string_view(data).substr(0, first)));
  // The handler reads the body while the client still holds most of it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received < first / 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Half of the first 1 MiB is enough, since the rest may still sit in a buffer of curl or the
  // sockets. A server that gathered the whole body first would leave this at 0.
  EXPECT_GE(received.load(), first / 2);
  ASSERT_TRUE(curl.write_stdin(std::string_view(data).substr(first)));
  auto res = curl.wait();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, std::to_string(data.size()) + " " + std::to_string(fnv1a(data)));
  // A read must not report more than the handler's 65,536-byte buffer can hold.
  EXPECT_LE(largest_read.load(), 65536u);
}

// Without a Content-Length from the handler the length is unknown when the head goes out, so the
// server has to frame the body in chunks.
TEST(HttpServer, StreamsAFiftyMegabyteChunkedDownload) {
  const std::string data = pattern(50u << 20);
  ServerRig rig([&](RequestPtr r) {
    auto w = r->respond_streaming(200, {{"Content-Type", "application/octet-stream"}});
    if (!w) return;
    // 50 MiB in 64 KiB steps makes 800 writes. A failed write ends the handler at once, because
    // the client can no longer get a whole answer.
    for (std::size_t off = 0; off < data.size(); off += 65536) {
      if (!(*w)->write(std::string_view(data).substr(off, 65536))) return;
    }
    (void)(*w)->finish();
  });
  TempDir dir;
  const fs::path out = dir.path() / "out.bin";
  const fs::path headers = dir.path() / "headers.txt";
  // -D puts the head in a file of its own, so the body file can be compared byte for byte.
  auto res = run_program({"curl", "-sS", "-D", headers.string(), "-o", out.string(), rig.url("/clone")});
  ASSERT_EQ(res.status, 0) << res.err;
  const std::string got = read_file(out);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(fnv1a(got), fnv1a(data));
  const std::string head = read_file(headers);
  EXPECT_EQ(header_of(head, "transfer-encoding"), "chunked");
  EXPECT_FALSE(header_of(head, "content-length").has_value());
}

// The handler and the client take turns: the handler writes the first piece and waits on the
// future, and the client fulfils it only after that piece has arrived. A server that held the
// piece back for more data would leave the client without it.
TEST(HttpServer, EachStreamedPieceReachesTheClientBeforeTheNextIsWritten) {
  std::promise<void> client_saw_first;
  auto saw = client_saw_first.get_future();
  ServerRig rig([&](RequestPtr r) {
    auto w = r->respond_streaming(200, {});
    // An ASSERT in the lambda returns from the lambda alone, not from the test; the request is
    // then dropped and the client's checks below fail as well.
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->write("first piece").ok());
    ASSERT_EQ(saw.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE((*w)->write("second").ok());
    ASSERT_TRUE((*w)->finish().ok());
  });
  RawClient c(rig.port());
  c.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  // Reads raw bytes off the socket, because the answer isn't complete yet and the chunk framing
  // itself is to be checked.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A chunk starts with its size in hex: "first piece" is 11 bytes long, hence "b".
  while (seen.find("b\r\nfirst piece\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms at a time, so the loop comes back to its deadline even when nothing
    // arrives.
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_NE(seen.find("b\r\nfirst piece\r\n"), std::string::npos) << seen;
  // The handler may not write this piece until the promise below is set, so seeing it here would
  // mean the order was broken.
  EXPECT_EQ(seen.find("second"), std::string::npos);
  client_saw_first.set_value();
  seen += c.read_until_close(500ms);
  // The last piece has size 6, and the zero-size chunk with its blank line is what finish adds to
  // end the body.
  EXPECT_NE(seen.find("6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << seen;
}

// A length set by the handler replaces chunking, so the handler has to write exactly that much:
// two pieces of 5 bytes for the 10 announced.
TEST(HttpServer, StreamedAnswersWithAContentLengthAreNotChunked) {
  ServerRig rig([](RequestPtr r) {
    auto w = r->respond_streaming(200, {{"Content-Length", "10"}});
    if (!w) return;
    (void)(*w)->write("01234");
    (void)(*w)->write("56789");
    (void)(*w)->finish();
  });
  RawClient c(rig.port());
  const std::string got = get(c, "/fixed");
  EXPECT_EQ(header_of(got, "content-length"), "10");
  EXPECT_FALSE(header_of(got, "transfer-encoding").has_value());
  EXPECT_EQ(body_of(got), "0123456789");
  // The handler doesn't look at the method and writes its ten bytes for HEAD too, so it falls to
  // the server to keep them off the wire.
  c.send("HEAD /fixed HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string head = c.read_response(/*head_request=*/true);
  EXPECT_EQ(header_of(head, "content-length"), "10");
  // Had the HEAD answer carried a body, its bytes would be read here as the start of this answer.
  EXPECT_EQ(body_of(get(c, "/fixed")), "0123456789") << "the HEAD answer carried no body";
}

// Two clients stall, one within the head and one within the body, while others must still be
// served. After that come the checks that each was cut off, and a third case for a connection idle
// between requests.
TEST(HttpServer, CutsOffASlowClientWhileServingOthers) {
  std::promise<IoError> stalled_error;
  ServerRig rig([&](RequestPtr r) {
    if (r->target() == "/stall") {
      auto body = read_all(*r);
      // A promise can be set only once, so just one request may go to /stall. A default IoError
      // stands for a body that came through whole, which the ETIMEDOUT check below is there to
      // catch.
      stalled_error.set_value(body ? IoError{} : body.error());
      return;  // dropped: the router ends a request whose body failed
    }
    echo(std::move(r));
  });

  // A head that never ends.
  RawClient slow_head(rig.port());
  // Taken before the send, so the time measured can't come out shorter than what the server
  // waited.
  const auto start = std::chrono::steady_clock::now();
  slow_head.send("GET / HTTP/1.1\r\nHost: t\r\nX-Partial: ");
  // A body that stops arriving.
  RawClient slow_body(rig.port());
  // Announces 100 bytes and sends 10, so the handler's read gets some data and then waits for the
  // missing 90.
  slow_body.send("POST /stall HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");

  for (int i = 0; i < 3; ++i) {
    auto r = run_program({"curl", "-sS", rig.url("/other")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "GET /other 127.0.0.1 - ");
  }

  // Nothing but the head's deadline closes a head in progress: closed at
  // all, it was cut by it, however long the requests above took.
  EXPECT_TRUE(slow_head.closed_by_peer(30000ms));
  const auto cut_after = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the head was given time and not cut at once. There is no tight
  // upper bound, as a busy machine may be late.
  EXPECT_GE(cut_after, 350ms);

  // Taking the future this late is fine: the promise keeps a value that was set before.
  auto err = stalled_error.get_future();
  ASSERT_EQ(err.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(err.get().os_code, ETIMEDOUT);
  EXPECT_EQ(slow_body.read_until_close(3000ms), "") << "no answer on a connection whose body timed out";

  // An idle kept-alive connection is closed after the idle time-out.
  RawClient idle(rig.port());
  // The answer is read in full first, so that the connection is idle between requests when the
  // clock starts.
  ASSERT_EQ(status_of(get(idle, "/x")), 200);
  const auto idle_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_peer(3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - idle_start, 350ms);
}

// Each case goes over a connection of its own and must be answered with its status and then
// closed, without the request reaching the handler.
TEST(HttpServer, MalformedRequestsGetAnAnswerAndTheServerGoesOn) {
  ServerRig rig(echo);
  std::string many_headers = "GET / HTTP/1.1\r\nHost: t\r\n";
  // With Host this makes 121 headers of a few bytes each, so it is their number and not their size
  // that is refused.
  for (int i = 0; i < 120; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"method alone", "GET\r\n\r\n", 400},
      {"word after the version", "GET / HTTP/1.1 extra\r\nHost: t\r\n\r\n", 400},
      {"not HTTP", "GET / HTTX/1.1\r\nHost: t\r\n\r\n", 400},
      {"control character in the target", "GET /a\x01 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"leading space", " GET / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header line without a colon", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400},
      {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"oversized header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"oversized target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
      {"too many headers", many_headers, 431},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    RawClient client(rig.port());
    client.send(c.bytes);
    const std::string answer = client.read_until_close(3000ms);
    EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer.substr(0, 200);
    // After a head that can't be parsed there is no telling where a next request would begin, so
    // the connection can't be kept.
    EXPECT_EQ(header_of(answer, "connection"), "close") << c.what;
    EXPECT_EQ(header_of(answer, "x-content-type-options"), "nosniff") << c.what;
  }
  // Every case was turned away while its head was read; a count above 0 would mean that a
  // malformed request got through to the handler.
  EXPECT_EQ(rig.requests_seen(), 0);
  RawClient after(rig.port());
  EXPECT_EQ(status_of(get(after, "/still-serving")), 200);
}

// The head is valid here, so unlike a malformed head the request does reach the handler, and the
// error shows only when the body is read. The client must still get 400, and not the 500 that a
// dropped request gets otherwise.
TEST(HttpServer, BadChunkedEncodingGets400) {
  std::atomic<int> read_errors{0};
  ServerRig rig([&](RequestPtr r) {
    auto body = read_all(*r);
    if (!body) {
      EXPECT_EQ(body.error().kind, IoError::Kind::InvalidData) << body.error().text();
      ++read_errors;
      return;  // dropped without an answer, as the router does on a read error
    }
    (void)send_json(std::move(r), 200, "{}");
  });
  const std::string head = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In the second body the server takes 5 bytes and then needs CRLF but finds "XX". In the third
  // the size has 18 hex digits, 72 bits, and must be refused rather than wrapped to a small
  // number.
  const std::string bodies[] = {
      "zz\r\nhello\r\n0\r\n\r\n",          // size is not hex
      "5\r\nhelloXX\r\n0\r\n\r\n",         // data longer than its size
      "ffffffffffffffffff\r\nab\r\n",      // size beyond 64 bits
      "5;\x01\r\nhello\r\n0\r\n\r\n",      // control character in an extension
  };
  for (const std::string& body : bodies) {
    RawClient client(rig.port());
    client.send(head + body);
    const std::string answer = client.read_until_close(3000ms);
    EXPECT_EQ(status_of(answer), 400) << body << ": " << answer;
    EXPECT_EQ(header_of(answer, "content-length"), "0");
  }
  // One read error for each of the four bodies: none was taken as a shorter but complete upload.
  EXPECT_EQ(read_errors.load(), 4);
  RawClient good(rig.port());
  good.send(head + "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(good.read_response()), 200);
}

TEST(HttpServer, HeadWithSendJsonWritesNoBodyButReportsItsLength) {
  const std::string json = "{\"answer\":\"forty-two\"}";
  // Guards the outcomes, which the handler adds on its thread while the test thread reads them.
  std::mutex mutex;
  std::vector<SendOutcome> outcomes;
  ServerRig rig([&](RequestPtr r) {
    SendOutcome o = send_json(std::move(r), 200, json);
    std::lock_guard<std::mutex> lock(mutex);
    outcomes.push_back(o);
  });
  RawClient c(rig.port());
  c.send("HEAD /doc HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string head = c.read_response(/*head_request=*/true);
  EXPECT_EQ(status_of(head), 200);
  EXPECT_EQ(header_of(head, "content-length"), std::to_string(json.size()));
  EXPECT_EQ(header_of(head, "content-type"), "application/json");
  // The next answer on the connection starts right after the head.
  const std::string next = get(c, "/doc");
  // Compares the first 12 characters, exactly "HTTP/1.1 200". A body sent after the HEAD answer
  // would stand in front of them.
  EXPECT_EQ(next.compare(0, 12, "HTTP/1.1 200"), 0) << next;
  EXPECT_EQ(body_of(next), json);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::unique_lock<std::mutex> lock(mutex);
  // The handler records its outcome after sending, so the client can hold both answers before the
  // second outcome is in. The lock is let go during the sleep, or the handler could not add it.
  while (outcomes.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    std::this_thread::sleep_for(2ms);
    lock.lock();
  }
  ASSERT_EQ(outcomes.size(), 2u);
  for (const SendOutcome& o : outcomes) {
    ASSERT_TRUE(o.is_written());
    EXPECT_EQ(o.status(), 200);
    // Holds for both requests: the outcome of the HEAD reports the length of the JSON too, though
    // none of it was sent.
    EXPECT_EQ(o.bytes(), json.size());
  }
}

// These two statuses must not carry a body, even if the handler supplies one.
TEST(HttpServer, NoBodyFor204And304) {
  ServerRig rig([](RequestPtr r) {
    Response response;
    // The status on the wire is the one in the response: /304 is answered with 304 although
    // send_response is passed 204 for both paths.
    response.status = r->target() == "/204" ? 204 : 304;
    response.body = "must not be sent";
    (void)send_response(std::move(r), std::move(response), 204, 0);
  });
  RawClient c(rig.port());
  for (const char* path : {"/204", "/304"}) {
    const std::string answer = get(c, path);
    // Skips the slash, so "/204" yields 204 and the path itself names the status expected.
    EXPECT_EQ(status_of(answer), std::atoi(path + 1));
    EXPECT_FALSE(header_of(answer, "content-length").has_value()) << path;
    EXPECT_EQ(body_of(answer), "");
  }
  // Uses the same connection again: leftover body bytes would be read as the start of this answer
  // and spoil its status.
  EXPECT_EQ(status_of(get(c, "/204")), 204) << "nothing of a body was left on the connection";
}

// The handler holds its answer back until the client has closed its socket. The send must then
// report an error instead of success, and the server must go on to serve the next client.
TEST(HttpServer, AClientGoneBeforeTheAnswerIsAFailedOutcomeAndTheNextIsServed) {
  std::promise<void> client_closed;
  auto closed = client_closed.get_future();
  std::promise<SendOutcome> outcome;
  ServerRig rig([&](RequestPtr r) {
    if (r->target() == "/late") {
      closed.wait();
      std::this_thread::sleep_for(50ms);
      // The end of the client's input is no failure (it may have only
      // half-closed); the write that the client's reset refuses is. An
      // answer larger than the socket buffers meets that reset.
      outcome.set_value(send_json(std::move(r), 200, "\"" + std::string(32 << 20, 'x') + "\""));
      return;
    }
    echo(std::move(r));
  });
  {
    // The inner scope closes the client's socket at its end, before the promise is set that lets
    // the handler answer.
    RawClient c(rig.port());
    c.send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
    // Waits until the request has been seen; closing earlier could end the connection before there
    // is a request to answer.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (rig.requests_seen() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  }
  client_closed.set_value();
  auto got = outcome.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  const SendOutcome o = got.get();
  EXPECT_FALSE(o.is_written());
  ASSERT_NE(o.error(), nullptr);
  auto next = run_program({"curl", "-sS", rig.url("/next")});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, "GET /next 127.0.0.1 - ");
}

TEST(HttpServer, EveryAnswerCarriesNosniff) {
  ServerRig rig([](RequestPtr r) {
    // A copy, since the branches move the request away.
    const std::string t = r->target();
    if (t == "/json") {
      (void)send_json(std::move(r), 200, "{}");
    } else if (t == "/html") {
      (void)send_html_with_script(std::move(r), 200, "<p>x</p>");
    } else if (t == "/redirect") {
      Response redirect;
      redirect.status = 303;
      redirect.headers.push_back({"Location", "/"});
      (void)send_empty_response(std::move(r), std::move(redirect), 303);
    } else if (t == "/asset") {
      (void)send_empty_response(std::move(r), static_asset_headers("W/\"1\"", kPagePolicy), 304);
    } else if (t == "/big") {
      (void)body_too_large_reply(std::move(r), 10, 11);
    }
    // anything else is dropped: the server's own 500
  });
  // The paths cover the different ways to answer, and /dropped matches no branch, so the server's
  // own answer is checked as well.
  const std::pair<const char*, int> cases[] = {{"/json", 200},     {"/html", 200}, {"/redirect", 303},
                                               {"/asset", 304},    {"/big", 413},  {"/dropped", 500}};
  RawClient c(rig.port());
  for (const auto& [path, status] : cases) {
    RawClient fresh(rig.port());
    const std::string answer = get(fresh, path);
    EXPECT_EQ(status_of(answer), status) << path;
    EXPECT_EQ(header_of(answer, "x-content-type-options"), "nosniff") << path;
  }
  RawClient big(rig.port());
  EXPECT_EQ(body_of(get(big, "/big")), "{\"actual_bytes\":11,\"error\":\"request body too large\",\"limit_bytes\":10}");
}

// Destroying a request that has not been answered is what makes the server send the 500, so a
// handler that returns early can't leave its client waiting.
TEST(HttpServer, ADroppedRequestGetsAnEmpty500) {
  ServerRig rig([](RequestPtr r) { r.reset(); });
  RawClient c(rig.port());
  const std::string answer = get(c, "/anything");
  EXPECT_EQ(status_of(answer), 500);
  EXPECT_EQ(header_of(answer, "content-length"), "0");
  EXPECT_EQ(body_of(answer), "");
}

TEST(HttpServer, AddsADateOnlyWhenTheResponseHasNone) {
  ServerRig rig([](RequestPtr r) {
    Response response;
    if (r->target() == "/dated") response.headers.push_back({"Date", "Sun, 06 Nov 1994 08:49:37 GMT"});
    (void)send_response(std::move(r), std::move(response), 200, 0);
  });
  RawClient c(rig.port());
  const std::string dated = get(c, "/dated");
  EXPECT_EQ(header_of(dated, "date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  std::size_t count = 0;
  // Counts header lines by the line break in front of them. Going on from p + 1 steps past the
  // match just found, which would otherwise be found for ever.
  for (std::size_t p = dated.find("\r\nDate:"); p != std::string::npos; p = dated.find("\r\nDate:", p + 1)) ++count;
  EXPECT_EQ(count, 1u);
  const std::string plain = get(c, "/plain");
  ASSERT_TRUE(header_of(plain, "date").has_value());
  EXPECT_TRUE(std::regex_match(*header_of(plain, "date"), kImfFixdate));
}

// A line break inside a value would end the header and let the rest pass as a Set-Cookie header of
// its own. The response is refused as a whole, and the request, still unanswered when the handler
// returns, ends in the 500 checked below.
TEST(HttpServer, AHeaderThatWouldSplitTheResponseIsRefused) {
  std::promise<IoError> refused;
  ServerRig rig([&](RequestPtr r) {
    Response response;
    response.headers.push_back({"X-Injected", "a\r\nSet-Cookie: stolen=1"});
    auto s = r->respond(std::move(response));
    refused.set_value(s ? IoError{} : s.error());
  });
  RawClient c(rig.port());
  const std::string answer = get(c, "/");
  EXPECT_EQ(status_of(answer), 500);
  EXPECT_FALSE(header_of(answer, "set-cookie").has_value());
  EXPECT_EQ(refused.get_future().get().kind, IoError::Kind::InvalidInput);
}

// curl holds the body back until it gets a 100 Continue or its own time-out of 30 s runs out.
// Finishing in under 15 s therefore shows that the server sent the 100 once echo began to read.
TEST(HttpServer, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  const std::string data = pattern(2u << 20);
  ServerRig rig(echo);
  TempDir dir;
  write_file(dir.path() / "body.bin", data);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_program({"curl", "-sS", "--expect100-timeout", "30", "-H", "Expect: 100-continue", "--data-binary",
                        "@" + (dir.path() / "body.bin").string(), rig.url("/upload")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "curl waited for its expect time-out";
  const std::string expected = "POST /upload 127.0.0.1 - " + data;
  EXPECT_EQ(r.out.size(), expected.size());
  // EXPECT_TRUE keeps a mismatch from printing two strings of 2 MiB each.
  EXPECT_TRUE(r.out == expected);
}

TEST(HttpServer, IdleConnectionsMakeRoomForNewOnes) {
  HttpServerLimits limits = quick_limits();
  limits.max_connections = 2;
  // Long enough that the idle time-out can't be what frees a place during the test.
  limits.idle_timeout = 30s;
  ServerRig rig(echo, limits);
  RawClient a(rig.port()), b(rig.port());
  // Reading both answers to the end leaves both connections idle, and with them the limit of 2 is
  // reached.
  ASSERT_EQ(status_of(get(a, "/a")), 200);
  ASSERT_EQ(status_of(get(b, "/b")), 200);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_program({"curl", "-sS", "-m", "10", rig.url("/third")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "GET /third 127.0.0.1 - ");
  // Well before the 30 s idle time-out that would otherwise free a place.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Either connection may be the one closed, so the test doesn't depend on which the server picks.
  EXPECT_TRUE(a.closed_by_peer(1000ms) || b.closed_by_peer(1000ms)) << "one idle connection was closed";
}

// The counterpart of the test before: with both places taken by requests in progress there is
// nothing to close, so the new connection waits unanswered until one of them is done.
TEST(HttpServer, NewConnectionsWaitWhileEveryConnectionIsHandedToARequest) {
  HttpServerLimits limits = quick_limits();
  limits.max_connections = 2;
  std::promise<void> release;
  // Shared, because both held requests wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  ServerRig rig(
      [released](RequestPtr r) {
        if (r->target() == "/hold") released.wait();
        echo(std::move(r));
      },
      limits);
  RawClient a(rig.port()), b(rig.port());
  a.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  b.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  // Gives both requests time to reach the handler; a connection still waiting for its request
  // could be closed to make room.
  std::this_thread::sleep_for(100ms);
  RawClient waiting(rig.port());
  waiting.send("GET /waited HTTP/1.1\r\nHost: t\r\n\r\n");
  // An empty string means that nothing came within 300 ms, neither an answer nor a refusal.
  EXPECT_EQ(waiting.read_response(false, 300ms), "") << "a connection serving a request is not evicted";
  release.set_value();
  EXPECT_EQ(body_of(waiting.read_response()), "GET /waited 127.0.0.1 - ");
  EXPECT_EQ(status_of(a.read_response()), 200);
  EXPECT_EQ(status_of(b.read_response()), 200);
}

TEST(HttpServer, OneAddressIsRefusedOnceAllItsConnectionsCarryRequests) {
  HttpServerLimits limits = quick_limits();
  limits.max_connections_per_address = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerRig rig(
      [released](RequestPtr r) {
        if (r->target() == "/hold") released.wait();
        echo(std::move(r));
      },
      limits);
  RawClient a(rig.port()), b(rig.port());
  a.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  b.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rig.requests_seen() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // Neither of the address's connections can be closed for room: the third is told why and closed.
  RawClient third(rig.port());
  third.send("GET /third HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string refused = third.read_until_close();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(kAddressConnectionsFullText)) << refused;
  release.set_value();
  EXPECT_EQ(status_of(a.read_response()), 200);
  EXPECT_EQ(status_of(b.read_response()), 200);
  // Idle now, the address's own connections make room for its next one. A
  // connection turns idle only once its worker takes it back from the request
  // thread, which can be just after its answer reached the client: the node
  // may then still refuse, saying when to retry, and the next try is served.
  std::string fourth_body;
  for (int attempt = 0; attempt < 10; ++attempt) {
    RawClient fourth(rig.port());
    fourth.send("GET /fourth HTTP/1.1\r\nHost: t\r\n\r\n");
    fourth_body = body_of(fourth.read_response());
    // Any body but the refusal ends the tries; whether it is the right one is checked after the
    // loop.
    if (fourth_body != kAddressConnectionsFullText) break;
    std::this_thread::sleep_for(1s);  // its Retry-After
  }
  EXPECT_EQ(fourth_body, "GET /fourth 127.0.0.1 - ");
}

// A client that shuts down its sending side can still read, so the end of input must not be taken
// as a closed connection while requests received before it are unanswered.
TEST(HttpServer, AHalfClosedClientIsAnsweredPipelinedRequestsIncluded) {
  ServerRig rig([](RequestPtr r) {
    if (r->target() == "/slow") std::this_thread::sleep_for(100ms);  // the end of input arrives first
    echo(std::move(r));
  });
  RawClient c(rig.port());
  // Both requests are sent before the shutdown, and the second has a body, so the server must
  // still read from what it received earlier after it has seen the end of input.
  c.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\nPOST /second HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody");
  ::shutdown(c.fd(), SHUT_WR);
  const std::string both = c.read_until_close();
  EXPECT_NE(both.find("GET /slow 127.0.0.1 - "), std::string::npos) << both << " seen " << rig.requests_seen();
  EXPECT_NE(both.find("POST /second 127.0.0.1 - body"), std::string::npos) << both;
}

// The test plays the run loop itself and calls take, which lets it decide how long a request stays
// out. One that was taken counts against max_requests_out until it is answered.
TEST(HttpServer, RequestsBeyondTheLimitWaitInTheQueue) {
  HttpServerLimits limits = quick_limits();
  limits.max_requests_out = 1;
  ServerRig rig(nullptr, limits, std::nullopt, /*run_loop=*/false);
  RawClient a(rig.port()), b(rig.port());
  a.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  Taken first = rig.server().take(5s);
  ASSERT_TRUE(std::holds_alternative<RequestPtr>(first));
  b.send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  // With the first request still held, take runs into its 200 ms time-out and returns monostate,
  // although the second request has been sent.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rig.server().take(200ms)));
  (void)send_json(std::move(std::get<RequestPtr>(first)), 200, "\"a\"");
  // Answering the first request freed its place, so the one that waited is now handed out.
  Taken second = rig.server().take(5s);
  ASSERT_TRUE(std::holds_alternative<RequestPtr>(second));
  EXPECT_EQ(std::get<RequestPtr>(second)->target(), "/b");
  (void)send_json(std::move(std::get<RequestPtr>(second)), 200, "\"b\"");
  EXPECT_EQ(body_of(a.read_response()), "\"a\"");
  EXPECT_EQ(body_of(b.read_response()), "\"b\"");
}

// The listening socket of the server: the one descriptor bound to its port
// that accepts connections.
int listening_fd_of(std::uint16_t port) {
  // The server runs in this process, so its socket is among the process's own descriptors. The
  // search starts after the three standard streams and gives up at 4096.
  for (int fd = 3; fd < 4096; ++fd) {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    // getsockopt fails for numbers that are closed or not sockets, and the flag is 0 for connected
    // sockets, so both kinds are passed over.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    // The port is stored in network byte order and has to be converted before it is compared.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && ntohs(addr.sin_port) == port) return fd;
  }
  return -1;
}

// Breaks the listening socket from outside and expects the failure to come out of take like a
// request would, one time and not again with each later call.
TEST(HttpServer, AnAcceptFailureArrivesOnce) {
  ServerRig rig(nullptr, quick_limits(), std::nullopt, /*run_loop=*/false);
  const int fd = listening_fd_of(rig.port());
  ASSERT_GE(fd, 0);
  // Shutting the socket down makes accept fail but leaves the descriptor open, so its number can't
  // be reused for something else while the server still holds it.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  Taken t = rig.server().take(5s);
  ASSERT_TRUE(std::holds_alternative<AcceptFailure>(t));
  EXPECT_FALSE(std::get<AcceptFailure>(t).message.empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rig.server().take(100ms)));
}

// Plain HTTP may be served on loopback only; the same address with a certificate is accepted.
// Errors come back as results with a text that the test compares word for word.
TEST(HttpServer, CreateRefusesAPlainNonLoopbackBindBeforeBinding) {
  auto s = HttpServer::create("0.0.0.0", 0, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "refusing non-loopback bind without TLS");
  TempDir dir;
  TlsPem pem = make_test_certificate(dir.path());
  auto tls = HttpServer::create("0.0.0.0", 0, pem);
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  // Port 0 asks the system for a free port, and port() must report the one it chose rather than
  // the 0 passed in.
  EXPECT_NE((*tls)->port(), 0);
  EXPECT_STREQ((*tls)->scheme(), "https");
  auto bad = HttpServer::create("127.0.0.1", 0, TlsPem{"", pem.private_key});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "Couldn't extract certificate chain from config.");
}

// Tears the server down with one request held by the test, one that was sent but not taken, and a
// connection that sent nothing.
TEST(HttpServer, StopsWithRequestsStillHeld) {
  // Declared outside the block so that it outlives the server, which is destroyed at the end of
  // the block.
  RequestPtr held;
  {
    ServerRig rig(nullptr, quick_limits(), std::nullopt, /*run_loop=*/false);
    RawClient a(rig.port()), b(rig.port()), idle(rig.port());
    a.send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
    Taken t = rig.server().take(5s);
    ASSERT_TRUE(std::holds_alternative<RequestPtr>(t));
    // Moved out of the variant, which is itself destroyed with the block and would take the
    // request with it.
    held = std::move(std::get<RequestPtr>(t));
    b.send("GET /queued HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(20ms);
  }
  // The server is gone; the held request can still be used and dropped.
  EXPECT_FALSE(send_json(std::move(held), 200, "{}").is_written());
}

}  // namespace
}  // namespace orvel::http
