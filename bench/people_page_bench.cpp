// The people page beside the JSON listing it is built from, from a real
// orvel-node on loopback, in the same run:
//
//   bench_people_page_bench [seconds-per-side] [rounds]
//
// The store, written as the accounts file before the node starts: 1,000
// pending access requests, 1,000 accounts (each with a display name, two
// grants and one passkey) and 100 unexpired invites; one repository. An
// operator's 4 keep-alive connections fetch GET /people back to back for the
// given time (3 s by default), then GET /api/accounts for the same time; the
// two sides alternate for a number of rounds (3 by default). Each round's
// rates and the median ratio of the page's time per request to the listing's
// are printed. Aim: at most 1.5.
#include <spawn.h>
#include <sys/wait.h>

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

#include "common/base64.h"
#include "node/access/accounts_file.h"
#include "node/accounts/account_tokens.h"
#include "support/http_connection.h"
#include "support/serving_node.h"

// Sets up a node's whole store on disk in a temporary directory, starts the node over it and loads
// two of its endpoints with the same client code. main writes the repository, auth, ACL and
// accounts files first, because the node is given their paths when it starts. rate then runs once
// per endpoint in each round, and the two rates become one ratio per round. A failed setup or a
// reply other than 200 ends the process with status 1, while a ratio above the aim leaves the
// status at 0.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 1000;
constexpr int kAccounts = 1000;
constexpr int kInvites = 100;
constexpr int kConnections = 4;

// posix_spawnp takes an array of non-const char pointers, hence the writable arrays and the local
// copy of the path. True means git was started, exited normally and returned 0; death by a signal
// counts as failure.
bool git_init_bare(const fs::path& repo) {
  std::string path = repo.string();
  char git[] = "git", init[] = "init", quiet[] = "-q", bare[] = "--bare";
  char* args[] = {git, init, quiet, bare, path.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "git", nullptr, nullptr, args, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The temporary stream closes at the end of the statement, so the text has left its buffer before
// the caller goes on.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string store_text(uint64_t now) {
  orvel::AccountsState state;
  for (int i = 0; i < kRequests; ++i) {
    const std::string n = std::to_string(i);
    // Every third request has an empty text, and i % 500 makes pairs share a time: requests 7 and
    // 507 both get now - 9993.
    state.requests["ask-" + n] = orvel::AccessRequest{orvel::secret_digest_text("r" + n), "Asker " + n,
                                                      i % 3 == 0 ? "" : "I would like to fix the docs, item " + n,
                                                      now - 10000 + static_cast<uint64_t>(i % 500), now + 86400};
  }
  for (int i = 0; i < kAccounts; ++i) {
    const std::string n = std::to_string(i);
    orvel::Account a;
    a.token_hash = orvel::secret_digest_text("t" + n);
    a.grants = {"acme/site.git write", "acme/tools read"};
    a.passkeys = {orvel::Passkey{"cred" + n, "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE", "laptop", now}};
    a.display_name = "User " + n;
    a.created_at = now;
    state.accounts["user" + n] = std::move(a);
  }
  for (int i = 0; i < kInvites; ++i) {
    const std::string n = std::to_string(i);
    // The expiry lies 86400 s, one day, ahead, so invites stay unexpired through any shorter run.
    state.invites["invite-" + n] = orvel::Invite{orvel::secret_digest_text("i" + n), {"acme/site.git read"}, "root",
                                                 std::nullopt, "Guest " + n, now + 86400, now};
  }
  return orvel::serialize_accounts_state(state);
}

// Each thread sends its next request once the last is answered, until a common deadline. A request
// begun before the deadline is finished and counted, so the divisor is the time measured after the
// joins, not `seconds`: 6020 replies in 3.01 s give 2000/s.
double rate(uint16_t port, const std::string& target, double seconds, size_t& bytes) {
  // Must match the name and password main writes to the auth file.
  const std::string auth = "Authorization: Basic " + orvel::base64_encode("root:op-token") + "\r\n";
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::atomic<size_t> size{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&] {
      orvel::bench::Connection c(port);
      std::string body;
      while (Clock::now() < end) {
        // A bad status only sets the flag; the thread runs on to the deadline, and the whole rate
        // is dropped after the joins.
        if (c.get(target, auth, body) != 200) failed = true;
        size = body.size();
        ++done;
      }
    });
  }
  // The threads hold references to this function's locals, so they must end before the totals are
  // read or the function returns.
  for (std::thread& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "%s did not answer 200\n", target.c_str());
    std::exit(1);
  }
  bytes = size;
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char templ[] = "/tmp/orvel-people-bench-XXXXXX";
  // mkdtemp fills in the X characters in place, so templ must be a writable array and is copied
  // into dir only afterwards.
  if (::mkdtemp(templ) == nullptr) return 1;
  const fs::path dir = templ;
  fs::create_directories(dir / "repos/acme/site.git");
  if (!git_init_bare(dir / "repos/acme/site.git")) return 1;
  write_text(dir / "auth", "root:op-token\n");
  write_text(dir / "acl", "root @node write\n");
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  write_text(dir / "accounts.json", store_text(now));

  std::vector<double> ratios;
  {
    // The inner block destroys the node object before remove_all deletes the directory it was
    // serving from.
    orvel::testing::ServingNode node({(dir / "repos").string(), "0", "--auth-file", (dir / "auth").string(),
                                      "--acl-file", (dir / "acl").string(), "--accounts-file",
                                      (dir / "accounts.json").string()},
                                     dir.string());
    if (node.port() == 0) {
      std::fprintf(stderr, "node did not start: %s\n", node.err().c_str());
      return 1;
    }
    std::printf("store: %d pending requests, %d accounts, %d invites; %d keep-alive connections, %.1f s a side\n",
                kRequests, kAccounts, kInvites, kConnections, seconds);
    for (int r = 0; r < rounds; ++r) {
      size_t page_bytes = 0;
      size_t json_bytes = 0;
      const double page = rate(node.port(), "/people", seconds, page_bytes);
      const double listing = rate(node.port(), "/api/accounts", seconds, json_bytes);
      // Time per request is connections divided by rate, and the connection count cancels out, so
      // the rates divide the other way round: 500/s for the page and 1000/s for the listing are 8
      // ms and 4 ms, giving 2.00.
      ratios.push_back(listing / page);
      std::printf("round %d: GET /people %.0f/s (%zu bytes), GET /api/accounts %.0f/s (%zu bytes), page/listing time "
                  "%.2fx\n",
                  r + 1, page, page_bytes, listing, json_bytes, listing / page);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  // With 3 rounds this is index 1, the middle value; an even count takes the upper of the two
  // middle ones.
  std::printf("median page/listing time per request: %.2fx (aim: at most 1.5x)\n", ratios[ratios.size() / 2]);
  fs::remove_all(dir);
  return 0;
}
