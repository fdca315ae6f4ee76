// Requests per second of the node's HTTP server for a small keep-alive GET,
// beside a minimal Boost.Beast server on the same machine in the same run.
//
//   bench_http_server_bench [seconds] [connections] [wrk-threads]
//
// wrk (Debian's) drives each server from 64 connections by default. Three
// runs, each on its own port:
//   minimal-beast        the asynchronous Beast server of the library's own
//                        examples, reduced to one fixed answer, on 4 threads;
//   orvel, 2 takers      HttpServer with 2 connection workers and 2 threads
//                        taking requests and answering them with send_json
//                        (the server's own cost, same thread budget);
//   orvel, thread/req    HttpServer with 2 connection workers and one loop
//                        that starts a thread per request, as the node's run
//                        loop does.
// Printed: requests/s of each and the ratio to the minimal server.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/http/http_server.h"
#include "node/http/response_senders.h"

// Each run starts a server on a loopback port picked by the kernel, points wrk at it as a child
// process and reads the request rate out of wrk's printed report. Both servers send the same small
// JSON body, so the rates differ by server work and not by payload. The minimal server chains
// asynchronous reads and writes per connection, while the node's server hands requests to loops
// that call take. A server lives only for its own run and is torn down before the next one starts.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kBody = "{\"ok\":true}";

// --- the minimal Beast server ------------------------------------------------

class MinimalSession : public std::enable_shared_from_this<MinimalSession> {
 public:
  // Must be owned by a shared_ptr before read() is called, because shared_from_this() needs an
  // owner.
  explicit MinimalSession(tcp::socket socket) : socket_(std::move(socket)) {}
  void read() {
    // Beast requires an empty message before each read, and this one still holds the previous
    // request.
    request_ = {};
    // The captured self keeps the session alive while the read is pending. On an error, such as
    // the client closing, nothing new is started, so the last reference goes and the socket closes
    // with it.
    bhttp::async_read(socket_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->answer();
    });
  }

 private:
  void answer() {
    response_ = {};
    response_.result(bhttp::status::ok);
    response_.version(request_.version());
    response_.keep_alive(request_.keep_alive());
    response_.set(bhttp::field::content_type, "application/json");
    response_.body() = kBody;
    // Sets Content-Length from the body, so it has to come after the body is assigned; a
    // keep-alive client needs it to find the end of the answer.
    response_.prepare_payload();
    // The next read starts only once the write is done, which is what lets one request_ and one
    // response_ serve the whole connection.
    bhttp::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->read();
    });
  }

  tcp::socket socket_;
  // Kept across reads, since a read may take in bytes that belong to the next request.
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> request_;
  bhttp::response<bhttp::string_body> response_;
};

class MinimalServer {
 public:
  // The first accept is queued before the threads start; with no work pending, io_.run() would
  // return at once.
  explicit MinimalServer(unsigned threads) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~MinimalServer() {
    // An accept is always pending, so run() would not return by itself; stop() ends it and the
    // joins can finish.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    // Each connection gets its own strand, so the handlers of one session do not overlap even
    // though several threads run io_.
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<MinimalSession>(std::move(socket))->read();
      }
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// --- the node's server --------------------------------------------------------

class OrvelServer {
 public:
  OrvelServer(bool thread_per_request, unsigned takers) {
    orvel::http::HttpServerLimits limits;
    limits.connection_workers = 2;
    auto created = orvel::http::HttpServer::create("127.0.0.1", 0, std::nullopt, limits);
    if (!created) {
      std::fprintf(stderr, "server: %s\n", created.error().text().c_str());
      std::exit(1);
    }
    server_ = std::move(*created);
    // With a thread per request, a single loop takes the requests and the takers argument is
    // ignored.
    const unsigned loops = thread_per_request ? 1 : takers;
    for (unsigned i = 0; i < loops; ++i) {
      loops_.emplace_back([this, thread_per_request] {
        while (!stop_) {
          // The bounded wait brings an idle loop back to check stop_, which the destructor relies
          // on when it joins.
          orvel::http::Taken t = server_->take(100ms);
          auto* r = std::get_if<orvel::http::RequestPtr>(&t);
          if (r == nullptr) continue;
          if (thread_per_request) {
            // The request is moved into the thread because r points into t, which is gone by the
            // next pass of the loop.
            std::thread([req = std::move(*r)]() mutable {
              (void)orvel::http::send_json(std::move(req), 200, kBody);
            }).detach();
          } else {
            (void)orvel::http::send_json(std::move(*r), 200, kBody);
          }
        }
      });
    }
  }
  ~OrvelServer() {
    stop_ = true;
    for (auto& t : loops_) t.join();
    std::this_thread::sleep_for(200ms);  // detached request threads finish
    server_.reset();
  }
  unsigned short port() const { return server_->port(); }

 private:
  std::unique_ptr<orvel::http::HttpServer> server_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

// --- wrk --------------------------------------------------------------------

double run_wrk(unsigned short port, int seconds, int connections, int threads) {
  std::vector<std::string> args = {"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s",
                                   "http://127.0.0.1:" + std::to_string(port) + "/small"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(out[0]);
    std::fprintf(stderr, "cannot run wrk: %s\n", std::strerror(rc));
    return -1;
  }
  // The output is drained before waitpid, so wrk cannot block on a full pipe; the read ends
  // because the parent has already closed its write end.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::size_t at = text.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk said:\n%s\n", text.c_str());
    return -1;
  }
  // Such errors are only shown on stderr; the rate still counts.
  if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk reported errors:\n%s\n", text.c_str());
  }
  // 13 is the length of "Requests/sec:", and atof skips the blanks after it, so "Requests/sec:
  // 81234.56" gives 81234.56.
  return std::atof(text.c_str() + at + 13);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  const int wrk_threads = argc > 3 ? std::atoi(argv[3]) : 4;
  std::printf("small keep-alive GET, %d connections, wrk -t%d, %d s per run, %u cores\n", connections, wrk_threads,
              seconds, std::thread::hardware_concurrency());

  double minimal = 0;
  {
    MinimalServer server(4);
    minimal = run_wrk(server.port(), seconds, connections, wrk_threads);
  }
  std::printf("%-34s %12.0f req/s\n", "minimal-beast (4 threads)", minimal);

  double takers = 0;
  {
    OrvelServer server(/*thread_per_request=*/false, 2);
    takers = run_wrk(server.port(), seconds, connections, wrk_threads);
  }
  std::printf("%-34s %12.0f req/s  %5.1f%% of minimal\n", "orvel (2 workers + 2 takers)", takers,
              100.0 * takers / minimal);

  double per_request = 0;
  {
    OrvelServer server(/*thread_per_request=*/true, 1);
    per_request = run_wrk(server.port(), seconds, connections, wrk_threads);
  }
  std::printf("%-34s %12.0f req/s  %5.1f%% of minimal\n", "orvel (2 workers + thread/request)", per_request,
              100.0 * per_request / minimal);
  // A failed run leaves -1 in its figure, so the exit status is 0 only if all three runs measured
  // something.
  return minimal > 0 && takers > 0 && per_request > 0 ? 0 : 1;
}
