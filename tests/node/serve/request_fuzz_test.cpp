// A random-mutation pass over the front door of a real node with
// credentials, accounts, an ACL, the platform API, passkeys and a repository:
// valid requests of every route group, mutated byte by byte from a seeded
// generator, sent over raw sockets from many loopback addresses.
//
// What must hold: the node never dies (its process lives and /healthz answers
// 200 every few hundred requests and at the end), no request hangs (each is
// answered or closed within its deadline once the client has stopped
// sending), and no mutated request is answered 500 where its valid original
// is not.
//
// The seed is printed; ORVEL_FUZZ_SEED=<n> repeats a run, ORVEL_FUZZ_REQUESTS
// changes its length. A failure prints the request's bytes, escaped.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "common/base64.h"
#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "support/op_log_fixture.h"
#include "support/raw_http.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::raw_exchange;
using testing::RawExchange;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;

// One well-formed request held in parts, so that the mutator can change the body or target before
// serialize() works out the framing.
struct ValidRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The Content-Length is counted from the body as it stands here, so a body mutated beforehand
// still goes out with a matching length. Connection: close asks the node to end the exchange by
// closing, so the client need not work out where the answer stops.
std::string serialize(const ValidRequest& r, uint16_t port) {
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  // A POST without a body still states its length: the sign-out request goes out with
  // Content-Length: 0.
  if (!r.body.empty() || r.method == "POST") out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  return out + "\r\n" + r.body;
}

// The bytes as a C string literal, so a failing request can be replayed.
std::string escaped(std::string_view bytes) {
  std::string out;
  // The byte is read as unsigned so that c >> 4 stays within 0 to 15 and can index the digits;
  // 0xff is written as \xff. A signed char would go negative from 0x80 up.
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// An unset or empty variable gives the fallback. Text that does not begin with a number parses as
// 0, not as the fallback, so a request count given that way sends no mutated requests.
uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 10);
}

// The mutations: each takes the request's bytes and changes them in one way.
class Mutator {
 public:
  // The generator is this object's only source of chance, so one seed with one request and port
  // gives the same bytes again. Adding, removing or reordering draws changes what a printed seed
  // repeats.
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  std::string mutate(const ValidRequest& valid, uint16_t port) {
    // Half the time only the body and query change and the framing stays
    // right, so the mutated bytes reach the handlers; the other half may
    // break the framing itself.
    if (pick(2) == 0) {
      ValidRequest r = valid;
      // One to three changes are made, each to the body two times in three. A request without a
      // body has its target changed each time.
      const int rounds = 1 + static_cast<int>(pick(3));
      for (int i = 0; i < rounds; ++i) {
        if (!r.body.empty() && pick(3) != 0) {
          r.body = mutate_bytes(std::move(r.body));
        } else {
          r.target = mutate_bytes(std::move(r.target));
        }
      }
      if (pick(8) == 0) r.method = method();
      // Serializing comes last here, so Content-Length counts the mutated body.
      return serialize(r, port);
    }
    // Serializing comes first here, so the changes may fall on the request line, the header names,
    // the blank line or the body, and Content-Length still tells the length of the body before
    // them.
    std::string bytes = serialize(valid, port);
    const int rounds = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < rounds; ++i) bytes = mutate_bytes(std::move(bytes));
    // Replaces everything before the first space: "GET /r/ HTTP/1.1" with PUT drawn becomes "PUT
    // /r/ HTTP/1.1". If the mutations left no space, find gives npos, min brings it down to the
    // size, and the method alone remains; substr would throw on npos itself.
    if (pick(8) == 0) bytes = method() + bytes.substr(std::min(bytes.size(), bytes.find(' ')));
    return bytes;
  }

 private:
  // Gives a number from 0 to n - 1. Zero is answered without a draw, as the remainder by zero is
  // undefined.
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  std::string method() {
    static const char* methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "CONNECT",
                                    "TRACE", "get", "G\x00T", "POST\xff", "", "PRI"};
    const char* m = methods[pick(std::size(methods))];
    // Entry 10 holds a NUL in its middle, where strlen would stop after one byte, so its length of
    // 3 is given outright. Keep the index in step when entries are added before it.
    return std::string(m, m == methods[10] ? 3 : std::strlen(m));
  }

  std::string splice_token() {
    // The lone NUL is built by count, as a string made from a literal would end before it.
    // 18446744073709551616 is 2^64, one more than a uint64_t can hold.
    static const std::string tokens[] = {std::string(1, '\0'), "\xff", "\xb1", "%", "%00", "%ff", "%2e%2e%2f",
                                         "../", "..", "/", "99999999999999999999999", "-1", "18446744073709551616",
                                         "\r\n", "\n", " ", "{", "}", "[", "\"", "\\u0000", "\\ud800", ":", ";",
                                         "=", "&", "?", "#", "\xc3", "\xed\xa0\x80", "1e999", "null", "[[[[[[[["};
    return tokens[pick(std::size(tokens))];
  }

  // Applies one change and accepts an empty string, which the cases that need a byte leave alone.
  // Inserting still works on one, so a body or target that was cut to nothing can grow again.
  std::string mutate_bytes(std::string s) {
    // The position may equal the size, so an insertion can land after the last byte. It is drawn
    // before the case is known, and so uses up a draw even where the case ignores it.
    const size_t at = s.empty() ? 0 : pick(s.size() + 1);
    switch (pick(7)) {
      case 0:  // flip one bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // insert a random byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(pick(256)));
        break;
      case 2: {  // delete a range
        if (s.empty()) break;
        const size_t from = pick(s.size());
        // Removes 1 to 16 bytes and never runs past the end: with 10 bytes and from at 8, min
        // gives 2 and one or two bytes go. As from is below the size, at least one byte is left to
        // remove.
        s.erase(from, 1 + pick(std::min<size_t>(16, s.size() - from)));
        break;
      }
      case 3: {  // duplicate a range
        if (s.empty()) break;
        const size_t from = pick(s.size());
        // The piece is 1 to 32 bytes, cut short by substr at the end of the string. One to four
        // copies go in before the original, so a single change adds at most 128 bytes.
        const std::string piece = s.substr(from, 1 + pick(32));
        for (size_t n = 1 + pick(4); n > 0; --n) s.insert(from, piece);
        break;
      }
      case 4:  // truncate
        // The new size is never above the old one, so this only shortens; when the position equals
        // the size, the string stays as it is.
        s.resize(at);
        break;
      // Takes both 5 and 6 of the seven draws, so a token is spliced in twice as often as any
      // other single change is made.
      default:  // splice in a token that parsers trip on
        s.insert(at, splice_token());
        break;
    }
    return s;
  }

  std::mt19937_64 rng_;
};

// Starts one node per test. The credentials and the key written in SetUp are the ones
// valid_requests() signs in and signs with, so the two must change together.
class RequestFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_.file("auth"), "root:op-token\nreader:read-token\n");
    testing::write_file(dir_.file("acl"), "root @node write\nreader * read\n");
    testing::write_file(dir_.file("keys"), "ops/bob " + bob_.public_hex() + "\n");
    node_ = std::make_unique<ServingNode>(
        std::vector<std::string>{dir_.file("repos"), "0", "--auth-file", dir_.file("auth"), "--acl-file",
                                 dir_.file("acl"), "--accounts-file", dir_.file("accounts.json"), "--keys-file",
                                 dir_.file("keys"), "--passkeys", "--create", "team/site.git"},
        dir_.path());
    ASSERT_NE(node_->port(), 0) << node_->err();
  }

  // One request of every route group, as a client that knows the API sends it.
  std::vector<ValidRequest> valid_requests() const {
    // The users and tokens must match the auth file that SetUp writes, or the valid requests would
    // not be sent as root and reader.
    const std::string root = "Basic " + base64_encode("root:op-token");
    const std::string reader = "Basic " + base64_encode("reader:read-token");
    const std::string json = "application/json";
    ViewOp op = testing::view_op(op::SetRef{"team/site.git:refs/heads/fuzz", testing::commit_id(1), std::nullopt});
    const std::string payload = encode_view_op(op);
    // The signature covers the encoded payload, and the envelope carries both in hex. The key is
    // the one SetUp lists for ops/bob, so the channel named here must stay the same as in the keys
    // file.
    const Witness w = bob_.sign("ops/bob", payload);
    const std::string envelope = nlohmann::json{{"channel", "ops/bob"},
                                                {"payload_hex", hex_lower(payload)},
                                                {"key_id", w.key_id},
                                                {"signature_hex", hex_lower(w.signature)}}
                                     .dump();
    // The origin must be built from the running node's port, so this can be called only after
    // SetUp. It names the same host and port as the Host header that serialize() writes.
    const std::string origin = "http://127.0.0.1:" + std::to_string(node_->port());
    using H = std::vector<std::pair<std::string, std::string>>;
    const H as_root = {{"Authorization", root}};
    const H as_root_json = {{"Authorization", root}, {"Content-Type", json}};
    const H as_reader = {{"Authorization", reader}};
    // The baseline pass sends these in list order on one node, so what one request makes can serve
    // a later one: ws1 is requested before it is archived, and ada is invited before being
    // revoked. The list's length and order also decide which request a seed picks, so editing it
    // changes what an old seed repeats.
    return {
        // Health and metrics.
        {"GET", "/healthz", {}, ""},
        {"GET", "/readyz", {}, ""},
        {"GET", "/metrics", as_root, ""},
        // The public group.
        {"GET", "/robots.txt", {}, ""},
        {"GET", "/signin?next=/r/", {}, ""},
        {"POST", "/signin", {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", origin}},
         "user=root&token=op-token&next=%2Fr%2F"},
        {"POST", "/api/signout", {{"Origin", origin}}, ""},
        {"POST", "/api/signin/challenge", {{"Content-Type", json}}, "{}"},
        {"POST", "/api/signin", {{"Content-Type", json}},
         R"({"challenge":"x","credential_id":"abc","authenticator_data_hex":"00","client_data_json_hex":"7b7d","signature_hex":"00"})"},
        {"POST", "/api/access/challenge", {{"Content-Type", json}}, "{}"},
        {"POST", "/api/access", {{"Content-Type", json}},
         R"({"user":"newbie","reason":"I would like to help","challenge":"abc","nonce":"1"})"},
        {"GET", "/join", {}, ""},
        {"GET", "/join?invite=abc", {}, ""},
        {"GET", "/static/card.png", {}, ""},
        {"GET", "/static/webauthn.js", {}, ""},
        {"GET", "/", {}, ""},
        // The platform API.
        {"GET", "/api/view", as_root, ""},
        {"GET", "/api/view?section=refs&limit=5", as_reader, ""},
        {"GET", "/api/log?from=0&limit=10", as_root, ""},
        {"GET", "/api/reviews", as_root, ""},
        {"GET", "/api/schema", as_root, ""},
        {"GET", "/llms.txt", as_root, ""},
        {"GET", "/sync.md", as_root, ""},
        {"POST", "/api/submit", as_root_json, envelope},
        {"POST", "/api/submit-batch", as_root_json, R"({"ops":[)" + envelope + "," + envelope + "]}"},
        {"POST", "/api/appeal", as_root_json, R"({"attempt_id":1,"reason":"please look again"})"},
        {"POST", "/api/prepare", as_root_json,
         R"({"kind":"SetRef","channel":"ops/bob","ref":"team/site.git:refs/heads/x","new":"1111111111111111111111111111111111111111"})"},
        {"POST", "/api/git-update", as_root_json,
         R"({"repo":"team/site.git","refname":"refs/heads/main","old":"0000000000000000000000000000000000000000","new":"1111111111111111111111111111111111111111","user":"root","cert_status":"N","signer":""})"},
        {"POST", "/api/git-abort", as_root_json, R"({"repo":"team/site.git","refname":"refs/heads/main"})"},
        // Repositories, workspaces, the queue, search and profiles.
        {"GET", "/api/repos", as_root, ""},
        {"GET", "/api/repo?name=team/site", as_root, ""},
        {"POST", "/api/repo", as_root_json, R"({"name":"team/fuzzed"})"},
        {"GET", "/api/ref-agreement", as_root, ""},
        {"POST", "/api/workspace", as_root_json,
         R"({"repo":"team/site","workspace":"ws1","base":"main","idempotency_key":"k1"})"},
        {"POST", "/api/workspace/archive", as_root_json, R"({"workspace":"ws1"})"},
        {"POST", "/api/queue/run", as_root_json, R"({"repo":"team/site","branch":"main"})"},
        {"GET", "/api/search?q=readme&repo=team/site", as_root, ""},
        {"GET", "/api/profile?channel=ops/bob", as_root, ""},
        // Accounts.
        {"GET", "/api/accounts", as_root, ""},
        {"POST", "/api/accounts/invite", as_root_json, R"({"user":"ada","grants":["team/site read"]})"},
        {"POST", "/api/accounts/redeem", as_root_json, R"({"keys":[]})"},
        {"POST", "/api/accounts/revoke", as_root_json, R"({"user":"ada"})"},
        {"POST", "/api/accounts/request/grant", as_root_json, R"({"id":"req-1","grants":["* read"]})"},
        {"POST", "/api/accounts/request/decline", as_root_json, R"({"id":"req-1"})"},
        {"POST", "/api/accounts/passkey", as_root_json, R"({"user":"root","credential_id":"abc","public_key_hex":"00"})"},
        {"POST", "/api/accounts/passkey/remove", as_root_json, R"({"user":"root","credential_id":"abc"})"},
        // Pages.
        {"GET", "/r/", as_root, ""},
        {"GET", "/r/team/site", as_root, ""},
        {"GET", "/r/team/site/tree/main/", as_root, ""},
        {"GET", "/r/team/site/commits/main", as_root, ""},
        {"GET", "/r/team/site/search?q=x", as_reader, ""},
        {"GET", "/reviews", as_root, ""},
        {"GET", "/status", as_root, ""},
        {"GET", "/people", as_root, ""},
        {"GET", "/account", as_root, ""},
        {"POST", "/account/token", {{"Authorization", root}, {"Origin", origin},
                                    {"Content-Type", "application/x-www-form-urlencoded"}}, "label=fuzz"},
        {"GET", "/p/ops/bob", as_root, ""},
        {"GET", "/theme?set=dark&next=/r/", as_root, ""},
        // Git smart HTTP.
        {"GET", "/team/site.git/info/refs?service=git-upload-pack", as_root, ""},
        {"POST", "/team/site.git/git-upload-pack", {{"Authorization", root},
                                                    {"Content-Type", "application/x-git-upload-pack-request"}},
         "0000"},
        {"GET", "/team/site.git/info/refs?service=git-receive-pack", as_reader, ""},
    };
  }

  // Asks first, without waiting, whether the process has exited, then wants a 200 within 5
  // seconds. A process that runs but no longer answers therefore counts as down too.
  bool node_alive() {
    if (node_->wait_exit(0ms).has_value()) return false;
    RawExchange r = raw_exchange(node_->port(),
                                 "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic " +
                                     base64_encode("root:op-token") + "\r\n\r\n",
                                 "127.0.0.1", 5s);
    return r.status == 200;
  }

  // Declared before node_ so that it is destroyed after it: members go in reverse order, and the
  // node's files must outlast the node.
  ScratchDir dir_;
  Signer bob_{3};
  std::unique_ptr<ServingNode> node_;
};

// Runs in three steps: each valid request is sent once, one at a time, to learn its status; eight
// threads then send the mutated ones; and after they are joined, the collected failures are
// raised.
TEST_F(RequestFuzz, MutatedRequestsNeverKillHangOrBreakTheNode) {
  const uint64_t seed = env_number("ORVEL_FUZZ_SEED", 20261215);
  const uint64_t total = env_number("ORVEL_FUZZ_REQUESTS", 3000);
  std::printf("request fuzz: seed %llu, %llu requests (ORVEL_FUZZ_SEED repeats a run)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(total));
  const uint16_t port = node_->port();
  const std::vector<ValidRequest> valid = valid_requests();

  // What each valid request is answered with: the neighbour a mutated one is compared against.
  std::vector<int> valid_status;
  for (const ValidRequest& r : valid) {
    // The last argument tells the reader that this is a HEAD request, whose answer has no body
    // even when its headers announce a length.
    RawExchange e = raw_exchange(port, serialize(r, port), "127.0.0.1", 20s, r.method == "HEAD");
    ASSERT_FALSE(e.timed_out) << r.method << " " << r.target;
    // Waits up to 50 ms for an exit, so that a node which answers and then dies is blamed on this
    // request and not on the next one.
    ASSERT_FALSE(node_->wait_exit(50ms).has_value())
        << "the valid request " << r.method << " " << r.target << " ended the node\n" << node_->err();
    valid_status.push_back(e.status);
  }
  ASSERT_TRUE(node_alive()) << node_->err();

  constexpr int kThreads = 8;
  constexpr uint64_t kHealthEvery = 250;
  // Past this time the threads take no further requests, so a slow machine sends fewer than the
  // total and does not fail for it. An exchange already under way may run beyond it.
  const auto budget = std::chrono::steady_clock::now() + 60s;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failures_mutex;  // guards failures and recent
  std::vector<std::string> failures;
  std::deque<std::string> recent;  // the requests sent last, any of which may have ended the node
  // Called before the request goes out, so one that ends the node is already listed when the
  // failure is written. The list holds 16 entries, twice the number of threads, and the oldest
  // drops out first.
  auto sending = [&](const std::string& shown) {
    std::lock_guard<std::mutex> hold(failures_mutex);
    recent.push_back(shown);
    if (recent.size() > 2 * kThreads) recent.pop_front();
  };
  // A 500 is reported and the pass goes on; a node that is down or a hang
  // ends it.
  auto report = [&](std::string what) {
    std::lock_guard<std::mutex> hold(failures_mutex);
    // Keeps the first 20 failures and drops later ones, so that one broken route does not flood
    // the output.
    if (failures.size() < 20) failures.push_back(std::move(what));
  };
  auto fail = [&](std::string what) {
    report(std::move(what));
    // The other threads see this at the top of their loop, so each finishes the request it is on
    // before leaving.
    stop = true;
  };
  auto fail_down = [&](const std::string& what) {
    std::string text = what + "\nthe requests sent just before:";
    {
      std::lock_guard<std::mutex> hold(failures_mutex);
      for (const std::string& r : recent) text += "\n  " + r;
    }
    fail(text + "\n" + node_->err());
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads hold references to this function's locals, so they must be joined before it
    // returns. The valid requests and their statuses are only read from here on and need no lock.
    threads.emplace_back([&] {
      while (!stop) {
        // The atomic increment hands each index to one thread only, so no request is sent twice.
        const uint64_t i = next++;
        if (i >= total || std::chrono::steady_clock::now() > budget) return;
        // Request i depends on the seed and i alone, whatever thread sends it.
        Mutator mutator(seed * 0x9e3779b97f4a7c15ull + i);
        // A generator of its own picks the valid request, so the pick uses up none of the
        // mutator's draws. The products wrap around at 64 bits, which is well defined for unsigned
        // numbers.
        std::mt19937_64 choose(seed ^ (i * 0xbf58476d1ce4e5b9ull));
        const size_t which = static_cast<size_t>(choose() % valid.size());
        const std::string bytes = mutator.mutate(valid[which], port);
        // Many client addresses, so the anonymous budget of one does not answer everything.
        const std::string source = "127.0." + std::to_string(1 + i / 200 % 250) + "." + std::to_string(1 + i % 200);
        const std::string shown = "request " + std::to_string(i) + " (from " + valid[which].method + " " +
                                  valid[which].target + "): \"" + escaped(bytes) + "\"";
        sending(shown);
        // Whether to expect a body is judged from the bytes sent and not from the valid request,
        // as the mutation may have changed the method to or from HEAD.
        RawExchange e = raw_exchange(port, bytes, source, 20s, bytes.starts_with("HEAD "), 2s);
        if (!e.connected) {
          fail_down("could not connect for " + shown);
        } else if (e.timed_out) {
          fail("no answer and no close within 20 s for " + shown);
        } else if (e.status == 500 && valid_status[which] != 500) {
          report("500 (the valid request gets " + std::to_string(valid_status[which]) + ") for " + shown +
               "\nanswer: \"" + escaped(e.raw.substr(0, 600)) + "\"\nthe node's log ends: " +
               [&] { std::string err = node_->err(); return err.substr(err.size() > 400 ? err.size() - 400 : 0); }());
        }
        // The check falls to whichever thread drew index 249, 499 and so on, while the others keep
        // sending; a full default run makes 12. The request named may therefore not be the one
        // that ended the node, which is why fail_down() lists the recent ones.
        if ((i + 1) % kHealthEvery == 0 && !node_alive()) {
          fail_down("the node is down after " + shown);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each thread may raise the counter once more past the total before it leaves, up to 3008 for
  // 3000 requests, so the count is capped.
  const uint64_t sent = std::min<uint64_t>(next.load(), total);
  std::printf("request fuzz: %llu requests sent\n", static_cast<unsigned long long>(sent));
  // The failures are read without their mutex, which is sound only because all threads have been
  // joined.
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // Looks once more, as the node may have gone down after the last periodic check.
  EXPECT_TRUE(node_alive()) << "the node is down at the end\n" << node_->err();
}

}  // namespace
}  // namespace orvel
