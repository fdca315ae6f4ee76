// 250 browsers opening one directory of 100,000 entries at the same moment,
// against a real orvel-node, with each figure printed beside its aim:
//
//   bench_wide_directory_burst_bench [viewers] [entries] [keep-dir]
//
// The repository (one `git fast-import`): a first commit adding `entries`
// files under wide/ (100,000 by default) and a README at the root, then 50
// commits each changing one of those files, so the directory's last-commit
// walk has history to read. With a keep-dir the repository is built there
// once and reused by later runs. The node runs with its defaults.
//
// Before the burst the node's request threads are warmed by a burst of
// /healthz, and its resident set is read. Then `viewers` clients (250 by
// default) each open their own connection and ask for /r/bench/repo/tree/main/wide
// at once, while one more client asks for /healthz every 10 ms over its own
// keep-alive connection and a sampler reads the node's VmRSS every 20 ms.
//
// Aims:
//   /healthz answered within 100 ms throughout the burst (its slowest answer)
//   peak resident set under 1 GiB
//   resident set 10 s after the burst within 1.5 x its value before it, or
//   at most 64 MiB above it
// The pages' own answers are counted: 200 for a page, 503 (with Retry-After)
// for one that waited past the page bound's deadline.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_priority.h"
#include "support/git_recording.h"
#include "support/http_connection.h"
#include "support/resident_memory.h"
#include "support/serving_node.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orvel::bench::run;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The resident KiB of the process's main heap and of its other anonymous
// mappings (thread stacks, the allocator's mapped blocks), from smaps.
std::pair<uint64_t, uint64_t> heap_and_anonymous_kib(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  uint64_t heap = 0, anonymous = 0;
  enum { Heap, Anonymous, Other } kind = Other;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      const bool has_name = line.find('/') != std::string::npos || line.find('[') != std::string::npos;
      kind = line.find("[heap]") != std::string::npos ? Heap : (has_name ? Other : Anonymous);
    } else if (line.rfind("Rss:", 0) == 0) {
      const uint64_t kib = std::stoull(line.substr(4));
      if (kind == Heap) heap += kib;
      if (kind == Anonymous) anonymous += kib;
    }
  }
  return {heap, anonymous};
}

void make_wide_directory_repo(const fs::path& repo, int entries) {
  fs::create_directories(repo.parent_path());
  if (run({"git", "init", "-q", "--bare", "--initial-branch=main", repo.string()}) != 0) std::exit(1);
  auto data = [](const std::string& bytes) { return "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n"; };
  std::string stream = "blob\nmark :1\n" + data("x\n");
  char name[40];
  for (int i = 0; i < 51; ++i) {
    const std::string stamp = " <b@example.invalid> " + std::to_string(1600000000 + i * 60) + " +0000\n";
    stream += "commit refs/heads/main\nauthor B" + stamp + "committer B" + stamp;
    stream += data("change " + std::to_string(i));
    if (i == 0) {
      stream += "M 100644 inline README.md\n" + data("# Wide\n\nOne directory of many files.\n");
      for (int e = 0; e < entries; ++e) {
        std::snprintf(name, sizeof name, "wide/entry-%06d.txt", e);
        stream += "M 100644 :1 " + std::string(name) + "\n";
      }
    } else {
      std::snprintf(name, sizeof name, "wide/entry-%06d.txt", (i * 7919) % entries);
      stream += "M 100644 inline " + std::string(name) + "\n" + data("change " + std::to_string(i) + "\n");
    }
    stream += "\n";
  }
  if (run({"git", "--git-dir", repo.string(), "fast-import", "--quiet"}, stream) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int viewers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 250;
  const int entries = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
  const bool kept = argc > 3;
  char templ[] = "/tmp/orvel-burst-bench-XXXXXX";
  if (!kept && ::mkdtemp(templ) == nullptr) return 1;
  const fs::path work = kept ? fs::path(argv[3]) : fs::path(templ);
  const fs::path root = work / "repos";
  if (!fs::exists(root / "bench" / "repo.git")) {
    const auto b0 = Clock::now();
    make_wide_directory_repo(root / "bench" / "repo.git", entries);
    std::printf("repository with a directory of %d entries built in %.1f s\n", entries, ms_since(b0) / 1000);
  }

  orvel::testing::ServingNode node({root.string(), "0"}, work.string());

  if (node.port() == 0) {
    std::fprintf(stderr, "the node did not start: %s\n", node.err().c_str());
    return 1;
  }
  const uint16_t port = node.port();
  const std::string target = std::getenv("BURST_TARGET") ? std::getenv("BURST_TARGET") : "/r/bench/repo/tree/main/wide";

  // Warm the request threads (the node parks a thread per concurrent
  // request for a while), then take the resident set the burst starts from.
  {
    std::vector<std::thread> warm;
    for (int v = 0; v < viewers; ++v) {
      warm.emplace_back([port] {
        orvel::bench::Connection c(port);
        std::string body;
        c.get("/healthz", body);
      });
    }
    for (std::thread& t : warm) t.join();
  }
  std::this_thread::sleep_for(1500ms);
  const uint64_t before = orvel::testing::resident_kib(node.pid());
  const auto [heap_before, anonymous_before] = heap_and_anonymous_kib(node.pid());

  std::atomic<bool> bursting{true};
  orvel::testing::ResidentPeak peak(node.pid());
  std::vector<double> health_ms;
  std::vector<std::pair<double, double>> slow_probes;  // (start since the burst's, ms)
  int health_failed = 0;
  const auto burst_start = Clock::now();
  std::thread prober([&] {
    orvel::bench::Connection c(port);
    std::string body;
    while (bursting) {
      const auto t0 = Clock::now();
      if (c.get("/healthz", body) != 200) ++health_failed;
      health_ms.push_back(ms_since(t0));
      if (health_ms.back() > 100) {
        slow_probes.emplace_back(std::chrono::duration<double, std::milli>(t0 - burst_start).count(), health_ms.back());
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  // The clients connect first, then all send at once; they wait blocked
  // (never spinning, which would take the cores the node needs).
  std::atomic<int> ready{0};
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<int> statuses(static_cast<size_t>(viewers), 0);
  std::vector<double> page_ms(static_cast<size_t>(viewers), 0);
  size_t page_bytes = 0;
  std::vector<std::thread> clients;
  for (int v = 0; v < viewers; ++v) {
    clients.emplace_back([&, v] {
      // The viewers stand for browsers on other machines: on this one they
      // yield the cores to the node and to the /healthz prober.
      (void)orvel::lower_own_priority(10);
      orvel::bench::Connection c(port);
      std::string body;
      ++ready;
      started.wait();
      const auto t0 = Clock::now();
      statuses[static_cast<size_t>(v)] = c.get(target, body);
      page_ms[static_cast<size_t>(v)] = ms_since(t0);
      if (v == 0) page_bytes = body.size();
    });
  }
  while (ready < viewers) std::this_thread::sleep_for(1ms);
  go.set_value();
  const double sent_at = ms_since(burst_start);
  for (std::thread& t : clients) t.join();
  const double burst_ms = ms_since(burst_start);
  std::this_thread::sleep_for(200ms);  // a few health probes after the last page too
  bursting = false;
  const uint64_t highest = peak.stop();
  prober.join();

  uint64_t after = orvel::testing::resident_kib(node.pid());
  const auto settle = Clock::now();
  while (ms_since(settle) < 10000) {
    std::this_thread::sleep_for(200ms);
    after = orvel::testing::resident_kib(node.pid());
  }

  const auto [heap_after, anonymous_after] = heap_and_anonymous_kib(node.pid());
  std::map<int, int> by_status;
  for (int s : statuses) ++by_status[s];
  std::sort(page_ms.begin(), page_ms.end());
  std::sort(health_ms.begin(), health_ms.end());
  const double health_max = health_ms.empty() ? 0 : health_ms.back();
  const double health_p99 = health_ms.empty() ? 0 : health_ms[health_ms.size() * 99 / 100];
  std::printf("%d viewers of a directory of %d entries: burst over in %.0f ms; page %zu bytes\n", viewers, entries,
              burst_ms, page_bytes);
  std::printf("  the clients connected and sent at %.0f ms\n", sent_at);
  for (const auto& [at, ms] : slow_probes) std::printf("  slow /healthz at %.0f ms: %.0f ms\n", at, ms);
  for (const auto& [status, count] : by_status) std::printf("  status %d: %d pages\n", status, count);
  std::printf("  page time: median %.0f ms, slowest %.0f ms\n", page_ms[page_ms.size() / 2], page_ms.back());
  std::printf("%-44s %8.1f ms   (aim <= 100 ms; p99 %.1f ms, %zu probes, %d failed)\n", "/healthz, slowest answer",
              health_max, health_p99, health_ms.size(), health_failed);
  std::printf("%-44s %8.1f MiB (aim < 1024 MiB; %.1f MiB before)\n", "peak resident set", highest / 1024.0,
              before / 1024.0);
  std::printf("%-44s %8.2f x   (aim <= 1.5, or at most 64 MiB above; %.1f MiB, %+.1f MiB)\n",
              "resident set 10 s after / before",
              before == 0 ? 0.0 : static_cast<double>(after) / static_cast<double>(before), after / 1024.0,
              (static_cast<double>(after) - static_cast<double>(before)) / 1024.0);
  std::printf("  heap %.1f -> %.1f MiB, other anonymous memory %.1f -> %.1f MiB\n", heap_before / 1024.0,
              heap_after / 1024.0, anonymous_before / 1024.0, anonymous_after / 1024.0);
  if (std::getenv("BURST_NODE_ERR")) std::fprintf(stderr, "%s", node.err().c_str());
  std::error_code ec;
  if (!kept) fs::remove_all(work, ec);
  return 0;
}
