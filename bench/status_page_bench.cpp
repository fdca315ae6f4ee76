// Requests per second of the node status page from a real orvel-node on
// loopback, beside /healthz in the same run:
//
//   bench_status_page_bench [seconds-per-side] [rounds]
//
// The node runs with the platform API over a repository that holds one
// pushed commit (so the page has a ref, an attestation and health rows).
// 32 keep-alive connections fetch, back to back for the given time (3 s by
// default), in turn: /healthz; /status with its page in the cache (warm);
// /status with If-None-Match holding the page's tag (304). The sides
// alternate for a number of rounds (3 by default); each round's figures and
// the median ratios to /healthz are printed. Aim: the 304 at least 0.60 and
// the warm page at least 0.30 of /healthz's rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_connection.h"
#include "support/serving_node.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 32;
constexpr const char* kOperatorKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "status_page_bench: %s\n", what);
    std::exit(1);
  }
}

struct Side {
  std::string target;
  std::string headers;
  int status;
};

// Requests per second of `side` over kConnections connections for `secs`.
double rate(uint16_t port, const Side& side, double secs) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    workers.emplace_back([&] {
      orvel::bench::Connection c(port);
      std::string body;
      uint64_t mine = 0;
      while (Clock::now() < end) {
        if (c.get(side.target, side.headers, body) != side.status) {
          failed = true;
          break;
        }
        ++mine;
      }
      done += mine;
    });
  }
  for (std::thread& t : workers) t.join();
  must(!failed, "an answer had another status than expected");
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("orvel-status-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "keys") << "ops " << kOperatorKey << "\n";
  orvel::testing::ServingNode node({(dir / "repos").string(), "0", "--keys-file", (dir / "keys").string(), "--create",
                                    "acme/app.git"},
                                   dir.string());
  must(node.port() != 0, "the node did not start");
  const std::string work = (dir / "work").string();
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/acme/app.git";
  const std::string git = "git -c user.name=B -c user.email=b@example.invalid -c init.defaultBranch=main";
  must(std::system((git + " init -q " + work + " && echo one > " + work + "/f && " + git + " -C " + work +
                    " add -A && " + git + " -C " + work + " commit -q -m one && " + git + " -C " + work +
                    " push -q " + url + " HEAD:main")
                       .c_str()) == 0,
       "the fixture push failed");

  orvel::bench::Connection probe(node.port());
  std::string page;
  must(probe.get("/status", page) == 200, "/status did not answer 200");
  std::string tag;
  {
    // The tag is read from a raw request, since the connection keeps no headers.
    orvel::testing::HttpReply r = orvel::testing::http_request(node.port(), "GET", "/status");
    tag = r.header("ETag").value_or("");
  }
  must(!tag.empty(), "/status sent no ETag");
  std::printf("status page: %zu bytes, tag %s; %d keep-alive connections, %.1f s per side, %d rounds\n", page.size(),
              tag.c_str(), kConnections, secs, rounds);
  std::printf("(the machine is shared with other work; figures vary with its load)\n");

  const Side health{"/healthz", "", 200};
  const Side warm{"/status", "", 200};
  const Side not_modified{"/status", "If-None-Match: " + tag + "\r\n", 304};
  std::vector<double> warm_ratio, nm_ratio;
  for (int r = 1; r <= rounds; ++r) {
    const double h = rate(node.port(), health, secs);
    const double w = rate(node.port(), warm, secs);
    const double n = rate(node.port(), not_modified, secs);
    warm_ratio.push_back(w / h);
    nm_ratio.push_back(n / h);
    std::printf("round %d: /healthz %.0f req/s; /status warm %.0f req/s (%.2f); /status 304 %.0f req/s (%.2f)\n", r, h,
                w, w / h, n, n / h);
  }
  std::printf("median ratio to /healthz: warm page %.2f (aim >= 0.30), 304 %.2f (aim >= 0.60)\n", median(warm_ratio),
              median(nm_ratio));
  fs::remove_all(dir);
  return 0;
}
