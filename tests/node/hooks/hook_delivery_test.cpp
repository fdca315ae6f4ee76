// Delivery of one event through the real curl to receivers on loopback
// started by the test: payload bytes and headers, attempts and pauses, the
// journal records, refusals, and where the secret and the request may go.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hook_test_support.h"
#include "node/hooks/hook_delivery.h"
#include "support/fault_file_system.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::FaultFileSystem;
using testing::FsOp;
using testing::LogLines;
using testing::RecordingPauser;
using testing::ScratchDir;
using testing::TableResolver;
using testing::TestReceiver;
using testing::journal_lines;
using testing::read_file;
using testing::sample_hook_event;
using testing::write_file;

const std::string kEntry = "1e-" + std::string(64, 'a');

std::string expected_payload(const std::string& ref, const std::string& ref_key, const std::string& repo_json,
                             const std::string& new_json) {
  return "{\"actor\":\"ops/agent\",\"entry\":\"" + kEntry + "\",\"event\":\"ref-landed\",\"format_version\":1,"
         "\"key_id\":\"1e-" + std::string(64, 'b') + "\",\"new\":" + new_json +
         ",\"old\":\"1111111111111111111111111111111111111111\",\"ref\":\"" + ref + "\",\"ref_key\":\"" + ref_key +
         "\",\"repo\":" + repo_json + ",\"seq\":7}";
}

std::string failed_status(int attempt, const std::string& url, int status, bool final_attempt,
                          const std::string& ref_key = "acme/app:refs/heads/main") {
  return "{\"attempt\":" + std::to_string(attempt) + ",\"entry\":\"" + kEntry +
         "\",\"event\":\"failed\",\"final\":" + (final_attempt ? "true" : "false") +
         ",\"format_version\":1,\"ref_key\":\"" + ref_key + "\",\"seq\":7,\"status\":" + std::to_string(status) +
         ",\"url\":\"" + url + "\"}";
}

std::string failed_error(int attempt, const std::string& url, const std::string& error, bool final_attempt) {
  return "{\"attempt\":" + std::to_string(attempt) + ",\"entry\":\"" + kEntry + "\",\"error\":\"" + error +
         "\",\"event\":\"failed\",\"final\":" + (final_attempt ? "true" : "false") +
         ",\"format_version\":1,\"ref_key\":\"acme/app:refs/heads/main\",\"seq\":7,\"url\":\"" + url + "\"}";
}

std::vector<std::string> three_failures(const std::string& url, const std::string& error) {
  return {failed_error(1, url, error, false), failed_error(2, url, error, false), failed_error(3, url, error, true)};
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t closed_port() {
  TestReceiver r;
  return r.port();
}

class HookDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file(".orvel"));
    journal_ = dir_.file(".orvel/hooks.jsonl");
    auto [tx, rx] = make_hook_queue();
    sender_.emplace(std::move(tx));
    HookRuntime rt;
    rt.resolver = resolver_;
    rt.pauser = pauser_;
    rt.log = log_.sink();
    worker_.emplace(HookWorker{std::move(rx), dir_.file("hooks"), {}, journal_, std::nullopt, sender_->dropped(), 0,
                               std::move(rt)});
  }

  void deliver(const std::string& url, const HookEvent& event = sample_hook_event(), bool allow_private = true,
               const std::string& secret = "s3cr3t-value") {
    deliver_hook_event(*worker_, event, HookSubscription{"*", url, secret, allow_private});
  }
  std::string url_of(const TestReceiver& r, const std::string& path = "/hook") {
    return "http://127.0.0.1:" + std::to_string(r.port()) + path;
  }
  std::string payload_path() const { return hook_payload_path(journal_); }

  ScratchDir dir_;
  std::string journal_;
  std::shared_ptr<TableResolver> resolver_ = std::make_shared<TableResolver>();
  std::shared_ptr<RecordingPauser> pauser_ = std::make_shared<RecordingPauser>();
  LogLines log_;
  std::optional<HookSender> sender_;
  std::optional<HookWorker> worker_;
};

TEST_F(HookDeliveryTest, RefUpdateIsPostedOnceWithItsPayloadAndHeaders) {
  TestReceiver receiver;
  const std::string url = url_of(receiver, "/hook?token=abc");
  deliver(url);

  auto got = receiver.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/hook?token=abc");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].headers["x-orvel-hook-secret"], "s3cr3t-value");
  EXPECT_EQ(got[0].body, expected_payload("refs/heads/main", "acme/app:refs/heads/main", "\"acme/app\"",
                                          "\"2222222222222222222222222222222222222222\""));
  EXPECT_EQ(journal_lines(journal_),
            std::vector<std::string>{"{\"attempt\":1,\"entry\":\"" + kEntry +
                                     "\",\"event\":\"delivered\",\"format_version\":1,\"ref_key\":\"acme/app:refs/"
                                     "heads/main\",\"seq\":7,\"status\":204,\"url\":\"" + url + "\"}"});
  EXPECT_TRUE(pauser_->pauses().empty());
  EXPECT_FALSE(std::filesystem::exists(payload_path()));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(HookDeliveryTest, PayloadForDeletionsAndOddRefKeys) {
  struct Case {
    const char* ref_key;
    bool deletion;
    std::string body;
  };
  const std::string new_text = "\"2222222222222222222222222222222222222222\"";
  const Case cases[] = {
      {"acme/app:refs/heads/gone", true, expected_payload("refs/heads/gone", "acme/app:refs/heads/gone", "\"acme/app\"", "null")},
      {"no-colon", false, expected_payload("no-colon", "no-colon", "null", new_text)},
      {":refs/heads/x", false, expected_payload("refs/heads/x", ":refs/heads/x", "\"\"", new_text)},
      {"a:b:c", false, expected_payload("b:c", "a:b:c", "\"a\"", new_text)},
  };
  TestReceiver receiver;
  for (const Case& c : cases) {
    HookEvent event = sample_hook_event(c.ref_key);
    if (c.deletion) event.new_value.reset();
    deliver(url_of(receiver), event);
  }
  auto got = receiver.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].body, cases[i].body) << cases[i].ref_key;

  // An event without key id or old value gives nulls there.
  HookEvent bare = sample_hook_event();
  bare.key_id.reset();
  bare.old_value.reset();
  const std::string text = hook_payload_text(bare);
  EXPECT_NE(text.find("\"key_id\":null,"), std::string::npos);
  EXPECT_NE(text.find("\"old\":null,"), std::string::npos);
}

TEST_F(HookDeliveryTest, ServerErrorIsTriedThreeTimesWithPauses) {
  pauser_ = std::make_shared<RecordingPauser>(true);
  worker_->runtime.pauser = pauser_;
  TestReceiver receiver;
  receiver.answer(500);
  const std::string url = url_of(receiver);
  deliver(url);

  auto got = receiver.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GE(got[1].at - got[0].at, 100ms);
  EXPECT_GE(got[2].at - got[1].at, 200ms);
  EXPECT_EQ(pauser_->pauses(), (std::vector<std::chrono::milliseconds>{100ms, 200ms}));
  EXPECT_EQ(journal_lines(journal_), (std::vector<std::string>{failed_status(1, url, 500, false),
                                                               failed_status(2, url, 500, false),
                                                               failed_status(3, url, 500, true)}));
  EXPECT_FALSE(std::filesystem::exists(payload_path()));
}

TEST_F(HookDeliveryTest, SuccessOnALaterAttemptStops) {
  TestReceiver receiver;
  receiver.answer(503);
  receiver.on_request([&](const testing::ReceivedRequest&) { receiver.answer(200); });
  const std::string url = url_of(receiver);
  deliver(url);
  ASSERT_EQ(receiver.requests().size(), 2u);
  auto lines = journal_lines(journal_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], failed_status(1, url, 503, false));
  EXPECT_NE(lines[1].find("\"attempt\":2,"), std::string::npos);
  EXPECT_NE(lines[1].find("\"event\":\"delivered\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"status\":200,"), std::string::npos);
}

TEST_F(HookDeliveryTest, RedirectIsNotFollowed) {
  TestReceiver receiver;
  TestReceiver elsewhere("127.0.0.1");
  receiver.answer(302, "Location: http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/other\r\n");
  const std::string url = url_of(receiver);
  deliver(url);
  EXPECT_EQ(receiver.requests().size(), 3u);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(journal_lines(journal_).back(), failed_status(3, url, 302, true));
}

TEST_F(HookDeliveryTest, RefusedConnectionIsCurlsExitStatus) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/hook";
  deliver(url);
  EXPECT_EQ(journal_lines(journal_), three_failures(url, "curl exited 7"));
  EXPECT_FALSE(std::filesystem::exists(payload_path()));
}

TEST_F(HookDeliveryTest, IPv6LoopbackTargetIsDelivered) {
  TestReceiver receiver("::1");
  if (!receiver.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  deliver("http://[::1]:" + std::to_string(receiver.port()) + "/v6");
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_NE(journal_lines(journal_).at(0).find("\"event\":\"delivered\""), std::string::npos);
}

TEST_F(HookDeliveryTest, EachRefusalIsJournalledOnceAndNothingIsSent) {
  TestReceiver receiver;
  const std::string port = std::to_string(receiver.port());
  resolver_->set("empty.example", {});
  resolver_->set("inside.example", {"93.184.216.34", "10.0.0.9"});
  struct Case {
    std::string url;
    bool allow_private;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1:" + port + "/", true, "a target url must start with http:// or https://"},
      {"http://", true, "the target url names no host"},
      {"http://user:pw@127.0.0.1:" + port + "/", true, "a target url may not carry credentials"},
      {"http://[::1:" + port + "/", true, "unterminated [ipv6] host"},
      {"http://127.0.0.1:99999/", true, "the target url has a bad port"},
      {"https://nowhere.example/", true, "nowhere.example does not resolve: Name or service not known"},
      {"https://empty.example/", true, "empty.example resolves to no address"},
      {"http://127.0.0.1:" + port + "/", false,
       "127.0.0.1 resolves to 127.0.0.1, which is loopback, private, link-local or otherwise internal; add "
       "`allow-private` to this subscription if that is deliberate"},
      {"https://inside.example/", false,
       "inside.example resolves to 10.0.0.9, which is loopback, private, link-local or otherwise internal; add "
       "`allow-private` to this subscription if that is deliberate"},
      {"http://10.0.0.5/", true,
       "10.0.0.5 is not loopback, so this subscription must use https: an http delivery carries the subscription "
       "secret in clear"},
      {"http://127.0.0.1:" + port + "/g[1-5]", true,
       "the target url holds `[`, which a url may not hold; write it as %5B"},
      {"http://127.0.0.1:" + port + "/b{a,b}", true,
       "the target url holds `{`, which a url may not hold; write it as %7B"},
      {"https://[::ffff:0:127.0.0.1]:" + port + "/", false,
       "::ffff:0:127.0.0.1 resolves to ::ffff:0:7f00:1, which is loopback, private, link-local or otherwise "
       "internal; add `allow-private` to this subscription if that is deliberate"},
  };
  for (const Case& c : cases) deliver(c.url, sample_hook_event(), c.allow_private);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    nlohmann::json url = c.url;
    nlohmann::json reason = c.reason;
    expected.push_back("{\"entry\":\"" + kEntry + "\",\"event\":\"refused\",\"format_version\":1,\"reason\":" +
                       reason.dump() + ",\"ref_key\":\"acme/app:refs/heads/main\",\"seq\":7,\"url\":" + url.dump() +
                       "}");
  }
  EXPECT_EQ(journal_lines(journal_), expected);
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(payload_path()));
  EXPECT_TRUE(pauser_->pauses().empty());
}

TEST_F(HookDeliveryTest, SecretTravelsOnlyOnCurlsStandardInput) {
  const std::string secret = "only-on-stdin-7d1c";
  TestReceiver receiver;
  std::vector<std::vector<std::string>> cmdlines, environments;
  std::string staged_payload;
  receiver.on_request([&](const testing::ReceivedRequest&) {
    for (pid_t pid : testing::child_processes_named("curl")) {
      cmdlines.push_back(testing::proc_strings("/proc/" + std::to_string(pid) + "/cmdline"));
      environments.push_back(testing::proc_strings("/proc/" + std::to_string(pid) + "/environ"));
    }
    staged_payload = read_file(payload_path());
  });
  const std::string url = url_of(receiver);
  deliver(url, sample_hook_event(), true, secret);

  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(receiver.requests()[0].headers["x-orvel-hook-secret"], secret);
  ASSERT_EQ(cmdlines.size(), 1u);
  const std::vector<std::string>& argv = cmdlines[0];
  for (const std::string& arg : argv) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[1], "-q");
  EXPECT_EQ(argv[2], "--noproxy");
  EXPECT_EQ(argv[3], "*");
  EXPECT_EQ(argv.back(), url);
  // Its environment is the search path (and TLS trust locations) only.
  for (const std::string& var : environments.at(0)) {
    EXPECT_TRUE(var.starts_with("PATH=") || var.starts_with("SSL_CERT_FILE=") || var.starts_with("SSL_CERT_DIR=") ||
                var.starts_with("CURL_CA_BUNDLE="))
        << var;
  }
  EXPECT_EQ(staged_payload, receiver.requests()[0].body);
  EXPECT_EQ(staged_payload.find(secret), std::string::npos);
  EXPECT_EQ(read_file(journal_).find(secret), std::string::npos);
}

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HookDeliveryTest, ProxiesAndCurlrcCannotRedirectTheRequest) {
  TestReceiver receiver;
  TestReceiver proxy("127.0.0.2");
  ASSERT_TRUE(proxy.listening());
  const std::string proxy_url = "http://127.0.0.2:" + std::to_string(proxy.port());
  const std::string home = dir_.file("home");
  std::filesystem::create_directories(home);
  write_file(home + "/.curlrc", "proxy = \"" + proxy_url + "\"\nheader = \"X-From-Curlrc: yes\"\n");
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, proxy_url);
  }
  env.set("NO_PROXY", "");
  env.set("HOME", home);
  env.set("CURL_HOME", home);
  env.set("XDG_CONFIG_HOME", home);

  deliver(url_of(receiver));
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(receiver.requests()[0].headers.count("x-from-curlrc"), 0u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HookDeliveryTest, AwkwardHostSpellingsReachOnlyTheCheckedAddress) {
  TestReceiver checked("127.0.0.1");
  TestReceiver other("127.0.0.2", checked.port());  // same port, another loopback address
  ASSERT_TRUE(other.listening());
  const std::string p = std::to_string(checked.port());
  worker_->runtime.resolver = system_hook_resolver();
  const std::vector<std::string> urls = {
      "http://LOCALHOST:" + p + "/caps",
      "http://localhost.:" + p + "/dot",
      "http://127.0.0.1.:" + p + "/dot-literal",
      "http://127.1:" + p + "/short",
      "http://0x7f.0.0.1:" + p + "/hex",
      "http://%31%32%37.0.0.2:" + p + "/escaped",
      "http://127.0.0.%32:" + p + "/escaped-last",
      "http://127.0.0.1:" + p + "\\@127.0.0.2:" + p + "/backslash-at",
      "http://127.0.0.1:" + p + "\\.127.0.0.2:" + p + "/backslash",
      "http://127.0.0.2\\.127.0.0.1:" + p + "/backslash-host",
      "http://127.0.0.1:" + p + "#@127.0.0.2:" + p + "/fragment",
      "http://127.0.0.1:" + p + "?@127.0.0.2:" + p + "/query",
  };
  for (const std::string& url : urls) deliver(url);
  EXPECT_TRUE(other.requests().empty());
  // Whatever was journalled as delivered reached the checked receiver.
  size_t delivered = 0;
  for (const std::string& line : journal_lines(journal_)) {
    if (line.find("\"event\":\"delivered\"") != std::string::npos) ++delivered;
  }
  EXPECT_EQ(checked.requests().size(), delivered);
  EXPECT_GE(delivered, 3u);  // at least the capitals, the short form and the hex form
  if (HasFailure()) {
    for (const std::string& line : journal_lines(journal_)) ADD_FAILURE() << line;
  }
}

// Runs the real curl with the delivery's arguments for `target` and `url`, its
// configuration line on standard input as the delivery writes it; its exit status.
int run_delivery_curl(const HookTarget& target, const std::string& payload_path, const std::string& url) {
  write_file(payload_path, "{}");
  std::string cmd = "printf 'header = \"X-Orvel-Hook-Secret: s\"\\n' | curl";
  for (const std::string& a : hook_curl_arguments(target, payload_path, url)) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// curl's command line on its own: it connects to the pinned address even when
// the URL names another host.
TEST_F(HookDeliveryTest, CurlConnectsOnlyToThePinnedAddress) {
  TestReceiver pinned("127.0.0.1");
  TestReceiver named("127.0.0.2", pinned.port());
  ASSERT_TRUE(named.listening());
  const std::string port = std::to_string(pinned.port());
  struct Case {
    std::string host;  // what the check would have seen
    std::string url;   // what curl reads
  };
  const Case cases[] = {
      {"127.0.0.2", "http://127.0.0.2:" + port + "/same-host"},
      {"hooks.test", "http://127.0.0.2:" + port + "/other-host"},
      {"hooks.test", "http://no-such-name.invalid:" + port + "/unresolvable"},
  };
  for (const Case& c : cases) {
    HookTarget target{false, c.host, pinned.port(), {*IpAddress::parse("127.0.0.1")}};
    EXPECT_EQ(run_delivery_curl(target, payload_path(), c.url), 0) << c.url;
  }
  EXPECT_EQ(pinned.requests().size(), std::size(cases));
  EXPECT_TRUE(named.requests().empty());
}

// curl's command line on its own: a URL that curl would glob is one request
// to the URL as written, whatever the target check let through.
TEST_F(HookDeliveryTest, CurlSendsOneRequestToTheUrlAsWritten) {
  TestReceiver receiver;
  const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());
  const HookTarget target{false, "127.0.0.1", receiver.port(), {*IpAddress::parse("127.0.0.1")}};
  const std::vector<std::string> paths = {"/g[1-5]", "/b{a,b}", "/r[1-1000000000]", "/q?x={1,2}[a-c]"};
  for (const std::string& path : paths) {
    const size_t before = receiver.requests().size();
    EXPECT_EQ(run_delivery_curl(target, payload_path(), base + path), 0) << path;
    std::vector<testing::ReceivedRequest> got = receiver.requests();
    ASSERT_EQ(got.size(), before + 1) << path;
    EXPECT_EQ(got.back().target, path);
  }
}

TEST_F(HookDeliveryTest, JournalIsPrivate) {
  TestReceiver receiver;
  mode_t old_umask = ::umask(0);
  deliver(url_of(receiver));
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(journal_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(journal_.c_str(), 0644);
  deliver(url_of(receiver));
  ASSERT_EQ(::stat(journal_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(journal_lines(journal_).size(), 2u);
}

TEST_F(HookDeliveryTest, CurlFailuresBecomeAttemptErrors) {
  TestReceiver receiver;
  const std::string url = url_of(receiver);
  struct Case {
    const char* name;
    std::string script;  // empty: a program that does not exist
    std::string error;
  };
  const Case cases[] = {
      {"missing program", "", "could not start curl"},
      {"killed by a signal", "kill -9 $$\n", "curl exited -1"},
      {"exit status", "exit 28\n", "curl exited 28"},
      {"no line feed", "printf 204\n", "curl returned no HTTP status"},
      {"empty output", "true\n", "curl returned no HTTP status"},
      {"not a number", "printf 'x\\nabc'\n", "curl returned an invalid HTTP status"},
      {"too large", "printf '\\n65536'\n", "curl returned an invalid HTTP status"},
      {"empty last line", "printf '204\\n'\n", "curl returned an invalid HTTP status"},
      // A curl that runs away is stopped: by the bound on what the node
      // keeps of its output, or by the time limit.
      {"endless output", "exec yes 204\n", "curl wrote more than 4096 bytes and was stopped"},
      {"output past the bound", "head -c 4097 /dev/zero\n", "curl wrote more than 4096 bytes and was stopped"},
      {"output at the bound", "head -c 4092 /dev/zero | tr '\\0' x; printf '\\n204'\n", ""},
      {"never ends", "exec sleep 30\n", "curl did not finish within 200 ms and was stopped"},
      {"closes its output and never ends", "exec >&-\nexec sleep 30\n",
       "curl did not finish within 200 ms and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A curl that never ends meets a short limit; every other case a limit
    // it never comes near, so that a fake curl slow to start on a loaded
    // machine still comes to the end its case is about.
    const bool never_ends = c.error.find("did not finish") != std::string::npos;
    worker_->runtime.curl_time_limit = never_ends ? 200ms : 10s;
    std::filesystem::remove(journal_);
    std::string program = dir_.file("no-such-curl");
    if (!c.script.empty()) {
      program = dir_.file("fake-curl");
      write_file(program, "#!/bin/sh\ncat >/dev/null\n" + c.script);
      ::chmod(program.c_str(), 0755);
    }
    worker_->runtime.curl_program = program;
    const auto started = std::chrono::steady_clock::now();
    deliver(url);
    // Three attempts of a curl left to its 30 s sleep, or to the 10 s limit,
    // would take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    if (c.error.empty()) {
      EXPECT_NE(journal_lines(journal_).at(0).find("\"event\":\"delivered\""), std::string::npos);
    } else {
      EXPECT_EQ(journal_lines(journal_), three_failures(url, c.error));
    }
    EXPECT_FALSE(std::filesystem::exists(payload_path()));
    EXPECT_TRUE(testing::child_processes_named("fake-curl").empty());
    EXPECT_TRUE(testing::child_processes_named("sleep").empty());
  }
  EXPECT_TRUE(receiver.requests().empty());

  // A fake curl's answer is read as the real one's: the last line is the status.
  // It reads its configuration first, as curl does: one that exits before the
  // node has written it fails the delivery with "could not configure curl".
  const std::string program = dir_.file("fake-curl");
  write_file(program, "#!/bin/sh\ncat >/dev/null\nprintf 'noise\\n\\n +201 '\n");
  worker_->runtime.curl_program = program;
  worker_->runtime.curl_time_limit = 10s;
  std::filesystem::remove(journal_);
  deliver(url);
  EXPECT_NE(journal_lines(journal_).at(0).find("\"status\":201,"), std::string::npos);
}

// A curl that stops reading before the configuration line is written makes
// the write fail (and must not end the node with SIGPIPE): the secret is
// longer than a pipe holds, so the write is still blocked when input closes.
TEST_F(HookDeliveryTest, CurlThatClosesItsInputIsNotConfigured) {
  const std::string program = dir_.file("fake-curl");
  write_file(program, "#!/bin/sh\nexec 0<&-\nsleep 0.1\nprintf '\\n200'\n");
  ::chmod(program.c_str(), 0755);
  worker_->runtime.curl_program = program;
  const std::string url = "http://127.0.0.1:9/hook";
  deliver(url, sample_hook_event(), true, std::string(200000, 'k'));
  EXPECT_EQ(journal_lines(journal_), three_failures(url, "could not configure curl"));
  EXPECT_FALSE(std::filesystem::exists(payload_path()));
}

TEST_F(HookDeliveryTest, PayloadThatCannotBeStagedIsNotSent) {
  TestReceiver receiver;
  FaultFileSystem fs;
  for (int nth = 1; nth <= 3; ++nth) fs.fail(FsOp::Open, nth, EACCES, "hook-delivery-");
  worker_->runtime.fs = &fs;
  const std::string url = url_of(receiver);
  deliver(url);
  EXPECT_EQ(journal_lines(journal_), three_failures(url, "could not stage the payload: Permission denied (os error 13)"));
  EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(HookDeliveryTest, UnwritableJournalIsReportedAndDeliveryGoesOn) {
  TestReceiver receiver;
  FaultFileSystem fs;
  fs.fail(FsOp::Open, 1, ENOSPC, "hooks.jsonl");
  worker_->runtime.fs = &fs;
  deliver(url_of(receiver));
  EXPECT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"webhooks: could not write " + journal_ +
                                                   ": No space left on device (os error 28)"});
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

TEST(CurlStatus, LastLineIsTheStatus) {
  struct Case {
    const char* output;
    int status;  // -1: no status, -2: invalid
  };
  const Case cases[] = {
      {"\n204", 204}, {"\n000", 0}, {"body\n\n500", 500}, {"\n+302", 302}, {"\n 200 \t", 200},
      {"\n65535", 65535}, {"204", -1}, {"", -1}, {"\n", -2}, {"\n65536", -2}, {"\n2x4", -2},
      {"\n-1", -2}, {"\n++2", -2}, {"\n\xff", -2},
  };
  for (const Case& c : cases) {
    auto parsed = parse_curl_status(c.output);
    if (c.status >= 0) {
      ASSERT_TRUE(parsed.ok()) << c.output;
      EXPECT_EQ(*parsed, c.status);
    } else {
      ASSERT_FALSE(parsed.ok()) << c.output;
      EXPECT_EQ(parsed.error(), c.status == -1 ? "curl returned no HTTP status" : "curl returned an invalid HTTP status");
    }
  }
}

TEST(CurlEnvironment, KeepsOnlyTheSearchPathAndTlsTrust) {
  std::vector<std::string> given = {"PATH=/usr/bin",        "HOME=/root",           "http_proxy=http://p:1",
                                    "SSL_CERT_FILE=/c.pem", "SSL_CERT_DIR=/certs",  "CURL_CA_BUNDLE=/b.pem",
                                    "CURL_HOME=/x",         "PATHOLOGICAL=1",       "SSL_CERT_FILEX=1"};
  std::vector<char*> env;
  for (std::string& s : given) env.push_back(s.data());
  env.push_back(nullptr);
  EXPECT_EQ(hook_curl_environment(env.data()),
            (std::vector<std::string>{"PATH=/usr/bin", "SSL_CERT_FILE=/c.pem", "SSL_CERT_DIR=/certs",
                                      "CURL_CA_BUNDLE=/b.pem"}));
}

TEST(CurlArguments, PinnedAddressAndThePositionsCurlReliesOn) {
  HookTarget v4{true, "hooks.example", 8443, {*IpAddress::parse("93.184.216.34"), *IpAddress::parse("10.0.0.1")}};
  EXPECT_EQ(hook_curl_arguments(v4, ".orvel/hook-delivery-1.json", "https://hooks.example:8443/x"),
            (std::vector<std::string>{"-q", "--noproxy", "*", "-s", "-w", "\n%{http_code}", "-o", "/dev/null", "-X",
                                      "POST", "--max-redirs", "0", "--proto", "=http,https", "--max-time", "10",
                                      "--resolve", "hooks.example:8443:93.184.216.34", "--connect-to",
                                      "::93.184.216.34:8443", "-H", "Content-Type: application/json", "--config", "-",
                                      "--data-binary", "@.orvel/hook-delivery-1.json", "--globoff", "--url",
                                      "https://hooks.example:8443/x"}));
  HookTarget v6{true, "hooks6.example", 443, {*IpAddress::parse("2606:4700::1111")}};
  auto args6 = hook_curl_arguments(v6, "p", "https://hooks6.example/");
  EXPECT_NE(std::find(args6.begin(), args6.end(), "hooks6.example:443:[2606:4700::1111]"), args6.end());
  EXPECT_NE(std::find(args6.begin(), args6.end(), "::[2606:4700::1111]:443"), args6.end());
  // A literal IPv6 host gets no --resolve entry, which curl could not parse.
  HookTarget literal{true, "::1", 443, {*IpAddress::parse("::1")}};
  auto args_literal = hook_curl_arguments(literal, "p", "https://[::1]/");
  EXPECT_EQ(std::find(args_literal.begin(), args_literal.end(), "--resolve"), args_literal.end());
  EXPECT_NE(std::find(args_literal.begin(), args_literal.end(), "::[::1]:443"), args_literal.end());
  EXPECT_EQ(hook_secret_config_line("tok"), "header = \"X-Orvel-Hook-Secret: tok\"\n");
}

}  // namespace
}  // namespace orvel
