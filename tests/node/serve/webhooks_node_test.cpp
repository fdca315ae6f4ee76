// Webhooks through the real orvel-node: refs landed by real git pushes over
// smart HTTP are posted by the node's delivery thread, through the real curl,
// to receivers on loopback started by the test. What the library tests prove
// with an event in hand, these prove through the sequencer, the slot, the
// thread and the node's own environment.
#include <fcntl.h>
#include <mutex>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "node/hooks/hook_test_support.h"
#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"
#include "view/op_encode.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::kOperatorKey;
using namespace std::chrono_literals;
using http::testing::ProgramResult;
using http::testing::run_program;
using testing::ReceivedRequest;
using testing::ScratchDir;
using testing::ServingNode;
using testing::TestReceiver;
using testing::write_file;
using Json = nlohmann::json;

constexpr const char* kSecret = "s3cret-Hook-Token";
constexpr const char* kMainKey = "team/site.git:refs/heads/main";

using testing::git;

// Sets the file's modification time to `seconds` past the epoch, so that two
// writes within one clock tick still read as a change.
void stamp(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Sets environment variables of this process for its lifetime and puts the
// old values back: the node inherits the environment it is started with,
// while the test's own git must not see it.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The direct children of `parent` whose command name is `name`.
std::vector<pid_t> children_of(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::read_file(entry.path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) out.push_back(std::stoi(pid_text));
  }
  return out;
}

// A root with one repository served by a node with `--keys-file` and
// `--hooks-file`, a work tree that pushes to it, and the hook callback's
// token (from the handoff file) for landing refs without a push.
class HookedNode {
 public:
  // `subscriptions` becomes the hooks file; `prepare` runs on the root
  // before the node starts.
  // `more_keys` are further lines of the trusted-keys file.
  explicit HookedNode(const std::string& subscriptions,
                      const std::function<void(const std::string&)>& prepare = {},
                      const std::string& more_keys = {}) {
    root_ = dir_.file("repos");
    if (prepare) prepare(root_);
    write_file(dir_.file("keys"), std::string("ops ") + kOperatorKey + "\n" + more_keys);
    write_file(hooks_path(), subscriptions);
    stamp(hooks_path(), 1'000'000'000);
    std::vector<std::string> args = {root_, "0", "--keys-file", dir_.file("keys"), "--hooks-file", hooks_path(),
                                     "--create", "team/site.git", "--ssh-handoff", dir_.file("handoff")};
    node_ = std::make_unique<ServingNode>(args, dir_.path());
    EXPECT_EQ(git("", {"init", "-q", work()}).status, 0);
  }

  ServingNode& node() { return *node_; }

  // Submits `op` signed by `signer` on `channel` through POST /api/submit.
  testing::HttpReply submit(const ViewOp& op, const testing::Signer& signer, const std::string& channel) {
    const std::string payload = encode_view_op(op);
    const Witness w = signer.sign(channel, payload);
    const Json envelope = {{"channel", channel},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    return testing::http_request(node_->port(), "POST", "/api/submit", {{"Content-Type", "application/json"}},
                                 envelope.dump());
  }
  std::string hooks_path() const { return dir_.file("hooks"); }
  std::string journal_path() const { return root_ + "/.orvel/hooks.jsonl"; }
  std::string payload_path() const {
    return root_ + "/.orvel/hook-delivery-" + std::to_string(node_->pid()) + ".json";
  }
  std::string work() const { return dir_.file("work"); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(node_->port()) + "/team/site.git"; }

  // Commits a change in the work tree and returns the new commit.
  std::string commit(const std::string& text) {
    write_file(work() + "/file.txt", text);
    EXPECT_EQ(git(work(), {"add", "-A"}).status, 0);
    EXPECT_EQ(git(work(), {"commit", "-q", "-m", text}).status, 0);
    ProgramResult r = git(work(), {"rev-parse", "HEAD"});
    return r.out.substr(0, 40);
  }

  void push(std::vector<std::string> refspecs) {
    std::vector<std::string> args = {"push", "-q", url()};
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    ProgramResult r = git(work(), args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Lands `ref` at `commit` as the pre-receive hook does, with the internal
  // token the handoff file carries: quicker than a push when many refs must land.
  // Several threads may land at once, so the token is read once, under a flag.
  bool land(const std::string& ref, const std::string& commit) {
    std::call_once(token_read_, [this] {
      for (const std::string& line : testing::journal_lines(dir_.file("handoff")))
        if (line.starts_with("secret ")) token_ = line.substr(7);
    });
    const std::string body = R"({"repo":"team/site.git","refname":")" + ref + R"(","old":")" + std::string(40, '0') +
                             R"(","new":")" + commit + R"(","user":"anon","cert_status":"N","signer":""})";
    testing::HttpReply r = testing::http_request(node_->port(), "POST", "/api/git-update",
                                                 {{"X-Orvel-Internal", token_}, {"Content-Type", "application/json"}},
                                                 body);
    return r.status == 200;
  }

  std::vector<Json> journal() {
    std::vector<Json> out;
    for (const std::string& line : testing::journal_lines(journal_path())) out.push_back(Json::parse(line));
    return out;
  }

  // Journal records about `url` (or every record when empty) once there are
  // at least `n` of them, or whatever there is after ten seconds.
  std::vector<Json> records(size_t n, const std::string& url = {}) {
    std::vector<Json> got;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      got.clear();
      for (Json& r : journal()) {
        if (url.empty() || (r.contains("url") && r["url"] == url)) got.push_back(std::move(r));
      }
      if (got.size() >= n) break;
    }
    return got;
  }

  // The payload the node must have posted for the log record `seq`, built
  // from that record as it stands in ops.jsonl.
  std::string expected_payload(uint64_t seq, const std::string& ref_key, const std::optional<std::string>& old_id,
                               const std::optional<std::string>& new_id) {
    std::vector<std::string> lines = testing::journal_lines(root_ + "/.orvel/ops.jsonl");
    EXPECT_LT(seq, lines.size());
    if (seq >= lines.size()) return {};
    Result<OpEntry, std::string> entry = decode_op_entry(lines[seq]);
    EXPECT_TRUE(entry) << lines[seq];
    if (!entry) return {};
    auto text = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("null"); };
    std::optional<std::string> key_id;
    if (entry->author_sig) key_id = entry->author_sig->key_id;
    const size_t colon = ref_key.find(':');
    const std::string ref = colon == std::string::npos ? ref_key : ref_key.substr(colon + 1);
    std::optional<std::string> repo;
    if (colon != std::string::npos) repo = ref_key.substr(0, colon);
    return "{\"actor\":\"" + entry->workspace + "\",\"entry\":\"" + digest_text(entry_hash(*entry)) +
           "\",\"event\":\"ref-landed\",\"format_version\":1,\"key_id\":" + text(key_id) + ",\"new\":" +
           text(new_id) + ",\"old\":" + text(old_id) + ",\"ref\":\"" + ref + "\",\"ref_key\":\"" + ref_key +
           "\",\"repo\":" + text(repo) + ",\"seq\":" + std::to_string(seq) + "}";
  }

 private:
  ScratchDir dir_;
  std::string root_;
  std::unique_ptr<ServingNode> node_;
  std::once_flag token_read_;
  std::string token_;
};

std::string subscription(const std::string& target, const std::string& url, const std::string& options = "") {
  return target + " " + url + " " + kSecret + (options.empty() ? "" : " " + options) + "\n";
}

std::string receiver_url(const TestReceiver& r, const std::string& path = "/hook") {
  return "http://127.0.0.1:" + std::to_string(r.port()) + path;
}

// What the receiver saw of the node while a delivery was in flight.
struct InFlight {
  std::vector<std::string> curl_argv;
  std::vector<std::string> curl_env;
  std::string payload_file;
  mode_t payload_mode = 0;
};

TEST(WebhooksNode, APushAndADeletionArePostedWithTheLogEntryAndTheSecretOnlyInTheHeader) {
  TestReceiver receiver;
  ASSERT_TRUE(receiver.listening());
  const std::string url = receiver_url(receiver, "/hook?tenant=a");
  // A journal left wider open by an earlier run is narrowed.
  HookedNode hooked(subscription("team/site.git:refs/heads/*", url, "allow-private"), [](const std::string& root) {
    std::filesystem::create_directories(root + "/.orvel");
    write_file(root + "/.orvel/hooks.jsonl", "");
    ::chmod((root + "/.orvel/hooks.jsonl").c_str(), 0644);
  });
  ServingNode& node = hooked.node();
  ASSERT_NE(node.port(), 0) << node.err();
  EXPECT_NE(node.err().find("webhooks enabled (1 subscriptions)\n"), std::string::npos) << node.err();

  std::mutex mu;
  std::vector<InFlight> seen;
  receiver.on_request([&](const ReceivedRequest&) {
    InFlight f;
    std::vector<pid_t> curls = children_of(node.pid(), "curl");
    if (curls.size() == 1) {
      const std::string proc = "/proc/" + std::to_string(curls[0]);
      f.curl_argv = testing::proc_strings(proc + "/cmdline");
      f.curl_env = testing::proc_strings(proc + "/environ");
    }
    f.payload_file = testing::read_file(hooked.payload_path());
    f.payload_mode = testing::file_mode(hooked.payload_path());
    std::lock_guard hold(mu);
    seen.push_back(std::move(f));
  });

  const std::string first = hooked.commit("one");
  hooked.push({"main"});
  ASSERT_TRUE(receiver.wait_for(1)) << node.err();
  const std::string topic = hooked.commit("two");
  hooked.push({"HEAD:refs/heads/topic"});
  ASSERT_TRUE(receiver.wait_for(2)) << node.err();
  hooked.push({":refs/heads/topic"});
  ASSERT_TRUE(receiver.wait_for(3)) << node.err();

  std::vector<Json> journal = hooked.records(3);
  ASSERT_EQ(journal.size(), 3u) << testing::read_file(hooked.journal_path());
  std::vector<ReceivedRequest> got = receiver.requests();
  ASSERT_EQ(got.size(), 3u);
  struct Expected {
    std::string ref_key;
    std::optional<std::string> old_id, new_id;
  };
  const Expected expected[] = {
      {kMainKey, std::nullopt, first},
      {"team/site.git:refs/heads/topic", std::nullopt, topic},
      {"team/site.git:refs/heads/topic", topic, std::nullopt},  // a deletion: `new` null
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].ref_key + " #" + std::to_string(i));
    const ReceivedRequest& r = got[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hook?tenant=a");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("x-orvel-hook-secret"), kSecret);
    const uint64_t seq = Json::parse(r.body).at("seq").get<uint64_t>();
    EXPECT_EQ(r.body, hooked.expected_payload(seq, expected[i].ref_key, expected[i].old_id, expected[i].new_id));

    // One attempt, answered 204, journalled without the secret.
    const Json& record = journal[i];
    EXPECT_EQ(record["event"], "delivered");
    EXPECT_EQ(record["attempt"], 1);
    EXPECT_EQ(record["status"], 204);
    EXPECT_EQ(record["seq"], seq);
    EXPECT_EQ(record["ref_key"], expected[i].ref_key);
    EXPECT_EQ(record["url"], url);
  }

  std::lock_guard hold(mu);
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const InFlight& f = seen[i];
    // The payload file while curl ran: exactly the body, private, no secret.
    EXPECT_EQ(f.payload_file, got[i].body);
    EXPECT_EQ(f.payload_mode, 0600u);
    ASSERT_FALSE(f.curl_argv.empty()) << "no curl child of the node was found";
    EXPECT_EQ(f.curl_argv[1], "-q");
    for (const std::string& arg : f.curl_argv) EXPECT_EQ(arg.find(kSecret), std::string::npos) << arg;
    EXPECT_NE(std::find(f.curl_argv.begin(), f.curl_argv.end(), "--connect-to"), f.curl_argv.end());
    for (const std::string& var : f.curl_env) {
      EXPECT_TRUE(var.starts_with("PATH=") || var.starts_with("SSL_CERT_FILE=") || var.starts_with("SSL_CERT_DIR=") ||
                  var.starts_with("CURL_CA_BUNDLE="))
          << var;
    }
  }
  EXPECT_FALSE(testing::file_exists(hooked.payload_path()));
  const std::string journal_text = testing::read_file(hooked.journal_path());
  EXPECT_EQ(journal_text.find(kSecret), std::string::npos);
  EXPECT_EQ(testing::file_mode(hooked.journal_path()), 0600u);
}

// Signed ops submitted through the API land refs as pushes do. A ref key
// without a colon names no repository: `ref` is the whole key and `repo` null.
TEST(WebhooksNode, SignedRefOpsSubmittedThroughTheApiArePosted) {
  TestReceiver receiver;
  ASSERT_TRUE(receiver.listening());
  const testing::Signer agent(7);
  // A repository the node serves, holding the object the op names (and no
  // ref, so the start records nothing to post).
  std::string object;
  HookedNode hooked(subscription("plain", receiver_url(receiver), "allow-private") +
                        subscription("team/app.git:*", receiver_url(receiver), "allow-private"),
                    [&](const std::string& root) {
                      std::filesystem::create_directories(root + "/team");
                      ASSERT_EQ(git("", {"init", "-q", "--bare", root + "/team/app.git"}).status, 0);
                      write_file(root + "/blob", "posted\n");
                      object = testing::git_out(root + "/team/app.git", {"hash-object", "-w", root + "/blob"});
                    },
                    "ops/agent " + agent.public_hex() + "\n");
  ASSERT_NE(hooked.node().port(), 0) << hooked.node().err();

  struct Case {
    std::string ref_key;
    std::optional<ContentHash> prev;
    ContentHash commit;
  };
  const Case cases[] = {
      {"plain", std::nullopt, testing::commit_id(1)},
      {"plain", testing::commit_id(1), testing::commit_id(2)},
      {"team/app.git:refs/heads/main", std::nullopt, *parse_git_oid(object)},
  };
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref_key);
    testing::HttpReply reply = hooked.submit(testing::view_op(op::SetRef{c.ref_key, c.commit, c.prev}), agent,
                                             "ops/agent");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(receiver.wait_for(++delivered)) << hooked.node().err();
    const ReceivedRequest r = receiver.requests().back();
    EXPECT_EQ(r.headers.at("x-orvel-hook-secret"), kSecret);
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body["key_id"], agent.key_id());
    EXPECT_EQ(body["actor"], "ops/agent");
    std::optional<std::string> old_id;
    if (c.prev) old_id = git_oid_hex(*c.prev);
    EXPECT_EQ(r.body, hooked.expected_payload(body.at("seq").get<uint64_t>(), c.ref_key, old_id,
                                              git_oid_hex(c.commit)));
  }
  // A refused op (a stale prev) lands nothing and posts nothing.
  testing::HttpReply stale = hooked.submit(
      testing::view_op(op::SetRef{"plain", testing::commit_id(9), testing::commit_id(1)}), agent, "ops/agent");
  EXPECT_EQ(stale.status, 400) << stale.body;
  std::vector<Json> journal = hooked.records(std::size(cases));
  ASSERT_EQ(journal.size(), std::size(cases));
  for (const Json& record : journal) EXPECT_EQ(record["event"], "delivered");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(receiver.requests().size(), std::size(cases));
}

TEST(WebhooksNode, EachSubscriptionGetsItsOwnOutcome) {
  TestReceiver ok, error, redirect, elsewhere;
  for (TestReceiver* r : {&ok, &error, &redirect, &elsewhere}) ASSERT_TRUE(r->listening());
  error.answer(500);
  redirect.answer(302, "Location: " + receiver_url(elsewhere) + "\r\n");
  // A port nobody listens on: bound, then closed.
  uint16_t closed_port;
  {
    TestReceiver gone;
    closed_port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/hook";
  struct Case {
    std::string url;
    TestReceiver* receiver;  // null for the closed port
    std::vector<Json> records;
  };
  auto failed_status = [](int attempt, int status) {
    return Json{{"attempt", attempt}, {"event", "failed"}, {"final", attempt == 3}, {"status", status}};
  };
  auto failed_error = [](int attempt, const std::string& error) {
    return Json{{"attempt", attempt}, {"event", "failed"}, {"final", attempt == 3}, {"error", error}};
  };
  std::vector<Case> cases = {
      {receiver_url(ok), &ok, {Json{{"attempt", 1}, {"event", "delivered"}, {"status", 204}}}},
      {receiver_url(error), &error, {failed_status(1, 500), failed_status(2, 500), failed_status(3, 500)}},
      // Not followed: the redirect is the attempt's answer.
      {receiver_url(redirect), &redirect, {failed_status(1, 302), failed_status(2, 302), failed_status(3, 302)}},
      {closed, nullptr, {failed_error(1, "curl exited 7"), failed_error(2, "curl exited 7"),
                         failed_error(3, "curl exited 7")}},
  };
  std::string file = "# one push, four receivers\n";
  for (const Case& c : cases) file += subscription(kMainKey, c.url, "allow-private");
  HookedNode hooked(file);
  ASSERT_NE(hooked.node().port(), 0) << hooked.node().err();
  hooked.commit("one");
  hooked.push({"main"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<Json> got = hooked.records(c.records.size(), c.url);
    ASSERT_EQ(got.size(), c.records.size());
    for (size_t i = 0; i < got.size(); ++i) {
      for (const auto& [key, value] : c.records[i].items()) EXPECT_EQ(got[i][key], value) << key;
      EXPECT_EQ(got[i]["ref_key"], kMainKey);
    }
    if (c.receiver) {
      EXPECT_EQ(c.receiver->requests().size(), c.records.size());
    }
  }
  // 100 ms, then 200 ms between the attempts.
  std::vector<ReceivedRequest> tries = error.requests();
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_GE(tries[1].at - tries[0].at, 100ms);
  EXPECT_GE(tries[2].at - tries[1].at, 200ms);
  EXPECT_TRUE(elsewhere.requests().empty());
  // Nothing more comes: three attempts and no retry of the event.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hooked.journal().size(), 10u);
}

TEST(WebhooksNode, AwkwardHostSpellingsAreRefusedOrReachOnlyTheCheckedAddress) {
  TestReceiver checked("127.0.0.1");
  ASSERT_TRUE(checked.listening());
  const std::string port = std::to_string(checked.port());
  // The same port on another loopback address: where a URL parser that read
  // the host differently would go.
  TestReceiver other("127.0.0.2", checked.port());
  ASSERT_TRUE(other.listening()) << "127.0.0.2 cannot be bound here";
  struct Case {
    std::string url;
    std::string options;
    std::string outcome;  // a refusal reason's beginning, or "delivered"
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.%32:" + port + "/", "allow-private", "127.0.0.%32 does not resolve: "},
      {"http://127.0.0.1:" + port + "\\@127.0.0.2:" + port + "/", "allow-private",
       "a target url may not carry credentials"},
      {"http://[::ffff:127.0.0.2]:" + port + "/", "allow-private",
       "::ffff:127.0.0.2 is not loopback, so this subscription must use https"},
      {"http://127.0.0.2:" + port + "/", "",
       "127.0.0.2 resolves to 127.0.0.2, which is loopback, private, link-local or otherwise internal"},
      {"http://127.0.0.1.:" + port + "/", "allow-private", "127.0.0.1. does not resolve: "},
      {"http://127.0.0.1:" + port + "#@127.0.0.2:" + port + "/", "allow-private", "delivered"},
      {"http://127.0.0.1:" + port + "?@127.0.0.2:" + port + "/", "allow-private", "delivered"},
      {"http://127.0.0.1:" + port + "/a\\b", "allow-private",
       "the target url holds `\\`, which a url may not hold; write it as %5C"},
      {"http://127.0.0.1:" + port + "/a%5Cb", "allow-private", "delivered"},
      {"http://LOCALHOST:" + port + "/", "allow-private", "delivered"},
  };
  std::string file;
  for (const Case& c : cases) file += subscription(kMainKey, c.url, c.options);
  HookedNode hooked(file);
  ASSERT_NE(hooked.node().port(), 0) << hooked.node().err();
  hooked.commit("one");
  hooked.push({"main"});

  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<Json> got = hooked.records(1, c.url);
    ASSERT_EQ(got.size(), 1u);  // one record per event: a refusal, or the first attempt answered
    if (c.outcome == "delivered") {
      ++delivered;
      EXPECT_EQ(got[0]["event"], "delivered");
    } else {
      EXPECT_EQ(got[0]["event"], "refused");
      EXPECT_TRUE(got[0]["reason"].get<std::string>().starts_with(c.outcome)) << got[0]["reason"];
    }
  }
  EXPECT_EQ(checked.requests().size(), delivered);
  EXPECT_TRUE(other.requests().empty());
  // A refusal never stages a payload.
  EXPECT_FALSE(testing::file_exists(hooked.payload_path()));
}

// URLs that curl would expand into many requests ([a-b], {x,y}) are refused
// at each delivery, one record an event, and the next line is delivered at
// once: nothing fans out and nothing keeps the thread busy.
TEST(WebhooksNode, AUrlCurlWouldExpandIsRefusedAndHoldsNothingBack) {
  TestReceiver globbed, next;
  ASSERT_TRUE(globbed.listening() && next.listening());
  uint16_t closed = 0;
  {
    TestReceiver gone;
    closed = gone.port();
  }
  const std::string runaway = "http://127.0.0.1:" + std::to_string(closed) + "/r[1-1000000000]";
  const std::string five = receiver_url(globbed, "/g[1-5]");
  const std::string two = receiver_url(globbed, "/b{a,b}");
  HookedNode hooked(subscription(kMainKey, runaway, "allow-private") + subscription(kMainKey, five, "allow-private") +
                    subscription(kMainKey, two, "allow-private") +
                    subscription(kMainKey, receiver_url(next, "/next"), "allow-private"));
  ServingNode& node = hooked.node();
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string commit = hooked.commit("one");
  ASSERT_TRUE(hooked.land("refs/heads/main", commit));
  // Refused before curl ran (a curl left to expand the first URL would have
  // run to its 15 s limit first): the journal below says why each was
  // refused, which a run of curl would not have written.
  ASSERT_TRUE(next.wait_for(1, 60s)) << node.err();

  const std::string bracket = "the target url holds `[`, which a url may not hold; write it as %5B";
  const std::string brace = "the target url holds `{`, which a url may not hold; write it as %7B";
  for (const auto& [url, reason] : {std::pair{runaway, bracket}, std::pair{five, bracket}, std::pair{two, brace}}) {
    SCOPED_TRACE(url);
    std::vector<Json> got = hooked.records(1, url);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["event"], "refused");
    EXPECT_EQ(got[0]["reason"], reason);
  }
  std::vector<Json> delivered = hooked.records(1, receiver_url(next, "/next"));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["event"], "delivered");
  EXPECT_TRUE(globbed.requests().empty());
  EXPECT_EQ(next.requests().size(), 1u);
  // The delivery is over: no curl of the node runs on.
  EXPECT_TRUE(children_of(node.pid(), "curl").empty());
}

TEST(WebhooksNode, AnEditedFileServesTheNextEventAndABrokenOneIsReportedOnce) {
  TestReceiver first, second;
  ASSERT_TRUE(first.listening() && second.listening());
  const std::string kTopics = "team/site.git:refs/heads/topic/*";
  HookedNode hooked(subscription(kTopics, receiver_url(first), "allow-private"));
  ServingNode& node = hooked.node();
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string commit = hooked.commit("one");
  auto land = [&](const std::string& name) { ASSERT_TRUE(hooked.land("refs/heads/topic/" + name, commit)); };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  land("one");
  ASSERT_TRUE(first.wait_for(1));
  // The edit takes effect at the next event, not before.
  write_file(hooked.hooks_path(), subscription(kTopics, receiver_url(second), "allow-private"));
  stamp(hooked.hooks_path(), 1'000'000'100);
  land("two");
  ASSERT_TRUE(second.wait_for(1)) << node.err();
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(node.wait_for_text("webhooks: reloaded (1 subscriptions)\n", 2s)) << node.err();

  // A broken file keeps the list in force and is reported once, however
  // many events follow until it changes again. Here a space in the URL
  // moves the secret into the options: the message never prints it.
  write_file(hooked.hooks_path(), subscription(kTopics, receiver_url(first, "/a b"), "allow-private"));
  stamp(hooked.hooks_path(), 1'000'000'200);
  land("three");
  ASSERT_TRUE(second.wait_for(2)) << node.err();
  land("four");
  ASSERT_TRUE(second.wait_for(3)) << node.err();
  const std::string unusable =
      "webhooks: file unusable, keeping previous: --hooks-file " + hooked.hooks_path() +
      ":1: field 4 is not `allow-private`, the one option a line may end with; a url holding a space must write "
      "it as %20; a line is `<repo:refname> <url> <secret> [allow-private]`\n";
  EXPECT_EQ(count(node.err(), unusable), 1u) << node.err();
  EXPECT_EQ(node.err().find(kSecret), std::string::npos) << node.err();
  EXPECT_EQ(first.requests().size(), 1u);

  write_file(hooked.hooks_path(), subscription("team/site.git:refs/heads/topic/five", receiver_url(first, "/exact"),
                                               "allow-private") +
                                      subscription("team/site.git:*", receiver_url(first, "/prefix"), "allow-private"));
  stamp(hooked.hooks_path(), 1'000'000'300);
  land("five");
  ASSERT_TRUE(first.wait_for(3)) << node.err();  // matched twice, in file order
  EXPECT_EQ(first.requests()[1].target, "/exact");
  EXPECT_EQ(first.requests()[2].target, "/prefix");
  EXPECT_TRUE(node.wait_for_text("webhooks: reloaded (2 subscriptions)\n", 2s)) << node.err();
  EXPECT_EQ(second.requests().size(), 3u);
  EXPECT_EQ(count(node.err(), unusable), 1u);
}

TEST(WebhooksNode, QuickRefsBehindASlowReceiverAreDroppedAndReportedOnce) {
  TestReceiver slow;
  ASSERT_TRUE(slow.listening());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slow.on_request([released](const ReceivedRequest&) { released.wait_for(9s); });
  HookedNode hooked(subscription(kMainKey, receiver_url(slow), "allow-private"));
  ServingNode& node = hooked.node();
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string commit = hooked.commit("one");
  hooked.push({"main"});
  // The delivery thread now holds the first event; 257 more refs land while
  // it waits, and the queue takes 256 of them.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       children_of(node.pid(), "curl").empty() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  std::atomic<int> next{0}, landed{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      for (int i = next++; i < 257; i = next++) {
        char ref[32];
        std::snprintf(ref, sizeof ref, "refs/heads/b%03d", i);
        if (hooked.land(ref, commit)) ++landed;
      }
    });
  }
  for (std::thread& t : posters) t.join();
  release.set_value();
  ASSERT_EQ(landed.load(), 257);

  const std::string report =
      "webhooks: dropped 1 event(s) with a full queue (1 total); a receiver is slower than this node produces refs\n";
  ASSERT_TRUE(node.wait_for_text(report, 10s)) << node.err();
  std::this_thread::sleep_for(500ms);  // later reports, with no new drops, add nothing
  std::vector<Json> dropped;
  for (const Json& r : hooked.journal()) {
    if (r["event"] == "dropped") dropped.push_back(r);
  }
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].dump(),
            R"({"dropped":1,"dropped_total":1,"event":"dropped","format_version":1,"queue_capacity":256})");
  const std::string err = node.err();
  EXPECT_EQ(err.find(report), err.rfind(report));
  EXPECT_EQ(slow.requests().size(), 1u);
}

TEST(WebhooksNode, ProxyVariablesAndACurlrcInTheNodesEnvironmentChangeNothing) {
  TestReceiver receiver, proxy;
  ASSERT_TRUE(receiver.listening() && proxy.listening());
  ScratchDir home;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  write_file(home.file(".curlrc"), "proxy = \"" + proxy_url + "\"\nheader = \"X-From-Curlrc: yes\"\n"
                                   "url = \"" + proxy_url + "/from-curlrc\"\n");
  std::unique_ptr<HookedNode> hooked;
  {
    ScopedEnvironment env({{"HOME", home.path()},
                           {"CURL_HOME", home.path()},
                           {"XDG_CONFIG_HOME", home.path()},
                           {"http_proxy", proxy_url},
                           {"HTTPS_PROXY", proxy_url},
                           {"ALL_PROXY", proxy_url},
                           {"NO_PROXY", ""},
                           {"no_proxy", ""}});
    hooked = std::make_unique<HookedNode>(subscription(kMainKey, receiver_url(receiver), "allow-private"));
  }
  ASSERT_NE(hooked->node().port(), 0) << hooked->node().err();
  hooked->commit("one");
  hooked->push({"main"});
  ASSERT_TRUE(receiver.wait_for(1)) << hooked->node().err();
  std::vector<Json> got = hooked->records(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event"], "delivered");
  std::vector<ReceivedRequest> requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("x-from-curlrc"), 0u);
  EXPECT_EQ(requests[0].target, "/hook");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(WebhooksNode, AnUnusableSubscriptionsFileStopsTheStart) {
  ScratchDir dir;
  write_file(dir.file("keys"), std::string("ops ") + kOperatorKey + "\n");
  write_file(dir.file("bad"), "# fine\n" + subscription(kMainKey, "https://hooks.example/", "allow_private"));
  write_file(dir.file("empty"), "\n   # nothing yet\n");
  // A space in the URL: the secret lands among the options.
  write_file(dir.file("shifted"), subscription(kMainKey, "https://hooks.example/a b", "allow-private"));
  write_file(dir.file("long"), subscription(kMainKey, "https://hooks.example/") +
                                   subscription(kMainKey, "https://hooks.example/" + std::string(4096, 'p')) +
                                   subscription(kMainKey, "https://hooks.example/"));
  write_file(dir.file("huge"), subscription(kMainKey, "https://hooks.example/") + std::string(1 << 20, '#'));
  struct Case {
    std::vector<std::string> options;
    std::string error;  // the beginning of the last line, or empty when the node serves
  };
  const std::vector<Case> cases = {
      {{"--hooks-file", "empty"}, "orvel-node: --hooks-file needs --keys-file\n"},
      {{"--keys-file", "keys", "--hooks-file", "bad"},
       "orvel-node: --hooks-file bad:2: field 4 is not `allow-private`, the one option a line may end with; a url "
       "holding a space must write it as %20; a line is `<repo:refname> <url> <secret> [allow-private]`\n"},
      {{"--keys-file", "keys", "--hooks-file", "shifted"},
       "orvel-node: --hooks-file shifted:1: field 4 is not `allow-private`, the one option a line may end with; a "
       "url holding a space must write it as %20; a line is `<repo:refname> <url> <secret> [allow-private]`\n"},
      {{"--keys-file", "keys", "--hooks-file", "long"},
       "orvel-node: --hooks-file long:2: the line is longer than 4096 bytes; a line is `<repo:refname> <url> "
       "<secret> [allow-private]`\n"},
      {{"--keys-file", "keys", "--hooks-file", "huge"},
       "orvel-node: --hooks-file huge: file is larger than 1048576 bytes\n"},
      {{"--keys-file", "keys", "--hooks-file", "missing"}, "orvel-node: --hooks-file missing: no such file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[1]);
    std::vector<std::string> args = {"repos", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    testing::NodeRun run = testing::run_node_binary(args, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("webhooks enabled"), std::string::npos);
    EXPECT_EQ(run.err.find(kSecret), std::string::npos);
    EXPECT_FALSE(testing::file_exists(dir.file("repos/.orvel/hooks.jsonl")));
  }
  ServingNode node({"repos", "0", "--keys-file", "keys", "--hooks-file", "empty"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  EXPECT_NE(node.err().find("webhooks enabled (0 subscriptions)\n"), std::string::npos);
}

}  // namespace
}  // namespace orvel
