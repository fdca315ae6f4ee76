// The README's first steps, run as written against a real node started with
// run.sh's own arguments, and the two scripts they lean on: the operator key
// maker that run.sh calls and the op signer.
//
// The first steps are the `sh` fences of the README's "## First steps"
// section. They run in order in one bash, as a reader types them into one
// terminal, with 127.0.0.1:8417 replaced by the test node's address. A line
// "# => text" in a fence is what the command before it prints; "…" stands for
// any text. Each such line must be found in what its fence printed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "oplog/signatures.h"
#include "oplog/trusted_keys.h"
#include "support/child_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::ChildRun;
using testing::ChildSpec;
using testing::read_file;
using testing::run_child;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;

// The checkout this test was compiled from: tests/node/serve/ is three
// levels down. The compiler may name this file relative to the directory it
// ran in, the build directory, which is where the node binary is put.
std::string source_dir() {
  const std::filesystem::path build = std::filesystem::path(ORVEL_NODE_BINARY).parent_path();
  const std::filesystem::path self = std::filesystem::weakly_canonical(build / __FILE__);
  return self.parent_path().parent_path().parent_path().parent_path().string();
}

constexpr std::string_view kOutputMark = "# => ";
constexpr std::string_view kAnyText = "…";

struct Fence {
  std::vector<std::string> lines;
  std::vector<std::string> shown;  // the "# => " texts, in order
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fences of one language ("sh", "text") between the heading and the
// next second-level heading.
std::vector<Fence> fences_of_section(const std::string& markdown, const std::string& heading,
                                     const std::string& language) {
  std::vector<Fence> fences;
  bool in_section = false;
  std::optional<Fence> open;
  for (const std::string& line : split_lines(markdown)) {
    if (!open && line.starts_with("## ")) {
      in_section = line == heading;
      continue;
    }
    if (!in_section) continue;
    if (open) {
      if (line.starts_with("```")) {
        fences.push_back(std::move(*open));
        open.reset();
      } else {
        if (line.starts_with(kOutputMark)) open->shown.push_back(line.substr(kOutputMark.size()));
        open->lines.push_back(line);
      }
    } else if (line == "```" + language) {
      open.emplace();
    }
  }
  return fences;
}

// True when `text` holds the pieces of `pattern` between its "…" in order.
bool shows(const std::string& text, const std::string& pattern) {
  size_t at = 0;
  size_t from = 0;
  while (true) {
    size_t wild = pattern.find(kAnyText, from);
    std::string piece = pattern.substr(from, wild == std::string::npos ? std::string::npos : wild - from);
    size_t found = text.find(piece, at);
    if (found == std::string::npos) return false;
    at = found + piece.size();
    if (wild == std::string::npos) return true;
    from = wild + kAnyText.size();
  }
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The orvel-node arguments of run.sh's serving line, with port 0 for 8417.
std::vector<std::string> run_sh_node_arguments() {
  const std::string prefix = "exec ./build/orvel-node ./repos ";
  for (const std::string& line : split_lines(read_file(source_dir() + "/run.sh"))) {
    if (!line.starts_with(prefix)) continue;
    std::vector<std::string> args;
    std::istringstream words(line.substr(std::string("exec ./build/orvel-node ").size()));
    for (std::string w; words >> w;) {
      EXPECT_EQ(w.find_first_of("$\"'`\\"), std::string::npos) << "run.sh's serving line must be literal: " << line;
      args.push_back(w == "8417" ? "0" : w);
    }
    return args;
  }
  ADD_FAILURE() << "run.sh has no line starting with: " << prefix;
  return {};
}

// A child environment with no setting of the caller's that would change
// what git or curl do: a home of the test's own, no system git config, no
// proxy.
std::vector<std::string> clean_environment(const std::string& home) {
  return testing::environment_with({
      {"HOME", home},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", std::nullopt},
      {"GIT_DIR", std::nullopt},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"NO_PROXY", "127.0.0.1"},
      {"CURL_HOME", home},
  });
}

// Sets one variable of this process for a scope: the node started inside it
// inherits the value (the node's git children keep HOME).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A checkout-shaped directory: scripts/ of the source, a home whose git
// knows who commits and names master its default branch (the git default
// on Debian, which the README's steps name), and the operator key as run.sh
// makes it.
struct Checkout {
  ScratchDir dir;
  std::string home = dir.file("home");

  Checkout() {
    std::filesystem::create_directory(home);
    write_file(home + "/.gitconfig",
               "[user]\n\tname = Reader\n\temail = reader@example.invalid\n[init]\n\tdefaultBranch = master\n");
    std::filesystem::create_directory_symlink(source_dir() + "/scripts", dir.file("scripts"));
  }

  ChildRun run(std::vector<std::string> argv, std::string input = {}) const {
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.env = clean_environment(home);
    spec.cwd = dir.path();
    spec.input = std::move(input);
    return run_child(spec);
  }

  ChildRun make_operator_key() const { return run({"./scripts/make-operator-key.sh", "./orvel-local"}); }
};

TEST(ReadmeFirstSteps, RunAsWrittenAgainstTheNodeRunShStarts) {
  const std::string readme = read_file(source_dir() + "/README.md");
  ASSERT_FALSE(readme.empty()) << "no README.md in " << source_dir();
  const std::vector<Fence> fences = fences_of_section(readme, "## First steps", "sh");
  ASSERT_FALSE(fences.empty()) << "the README has no `sh` fence under \"## First steps\"";

  Checkout checkout;
  ChildRun made = checkout.make_operator_key();
  ASSERT_EQ(made.status, 0) << made.err;
  std::filesystem::create_directory(checkout.dir.file("repos"));
  const std::vector<std::string> args = run_sh_node_arguments();
  ASSERT_FALSE(args.empty());
  std::optional<ServingNode> node;
  {
    ScopedEnv home("HOME", checkout.home);
    node.emplace(args, checkout.dir.path());
  }
  ASSERT_NE(node->port(), 0) << node->err();
  const std::string address = "127.0.0.1:" + std::to_string(node->port());

  // One script, each fence announced on standard output so that what it
  // printed can be told apart; it stops at the first failing command.
  std::string script = "set -euo pipefail\n";
  for (size_t i = 0; i < fences.size(); ++i) {
    script += "printf '\\n@@fence " + std::to_string(i) + "\\n'\n";
    for (const std::string& line : fences[i].lines) {
      std::string command = replace_all(line, "127.0.0.1:8417", address);
      ASSERT_EQ(command.find("8417"), std::string::npos) << "a first step names port 8417 another way: " << line;
      script += command + "\n";
    }
  }
  write_file(checkout.dir.file("first-steps.sh"), script);
  ChildRun steps = checkout.run({"bash", "./first-steps.sh"});

  std::vector<std::string> printed(fences.size());
  size_t last_started = 0;
  {
    const std::string mark = "\n@@fence ";
    size_t at = steps.out.find(mark);
    while (at != std::string::npos) {
      size_t number_end = steps.out.find('\n', at + mark.size());
      last_started = std::stoul(steps.out.substr(at + mark.size(), number_end - at - mark.size()));
      size_t next = steps.out.find(mark, number_end);
      printed[last_started] = steps.out.substr(number_end + 1, next == std::string::npos ? next : next - number_end - 1);
      at = next;
    }
  }
  ASSERT_EQ(steps.status, 0) << "first-steps fence " << last_started << " failed:\n"
                             << steps.err << "\nit printed:\n" << printed[last_started];
  for (size_t i = 0; i < fences.size(); ++i) {
    for (const std::string& shown : fences[i].shown) {
      EXPECT_TRUE(shows(printed[i], shown)) << "fence " << i << " shows\n  " << shown << "\nbut printed\n  "
                                            << printed[i];
    }
  }

  // The pushed branch is the one the repository's HEAD names: a fresh clone
  // checks it out without a warning about a HEAD that names nothing.
  const std::string again = checkout.dir.file("again");
  ChildRun cloned = checkout.run({"git", "clone", "http://" + address + "/demo/hello.git", again});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(cloned.err.find("warning"), std::string::npos) << cloned.err;
  ChildRun head = checkout.run({"git", "-C", again, "log", "-1", "--format=%s"});
  EXPECT_EQ(head.out, "first commit\n") << head.err;

  // The pages the steps end on: each address of the `text` fence answers
  // 200 with what the steps made.
  struct Page {
    std::string address;
    std::vector<std::string> holds;
  };
  const std::vector<Page> pages = {
      {"http://localhost:8417/", {"demo/hello"}},
      {"http://localhost:8417/r/demo/hello", {"demo/hello", "/demo/hello.git"}},
      {"http://localhost:8417/r/demo/hello/commits/master", {"first commit"}},
      {"http://localhost:8417/r/demo/hello/review/for-master-first-change",
       {"for-master-first-change", "Looks good to me."}},
      {"http://localhost:8417/r/demo/hello/search/master?q=first&in=commits", {"commit messages", "1 commit."}},
  };
  const std::vector<Fence> listed = fences_of_section(readme, "## First steps", "text");
  ASSERT_EQ(listed.size(), 1u) << "the first steps end on one `text` fence of addresses";
  std::vector<std::string> expected_lines;
  for (const Page& page : pages) expected_lines.push_back(page.address);
  EXPECT_EQ(listed[0].lines, expected_lines);
  const std::string prefix = "http://localhost:8417";
  for (const Page& page : pages) {
    SCOPED_TRACE(page.address);
    testing::HttpReply reply =
        testing::http_request(node->port(), "GET", page.address.substr(prefix.size()), {{"Accept", "text/html"}});
    EXPECT_EQ(reply.status, 200);
    // What the page shows: a line-break hint shows nothing.
    std::string shown = reply.body;
    for (size_t at = shown.find("<wbr>"); at != std::string::npos; at = shown.find("<wbr>", at)) shown.erase(at, 5);
    for (const std::string& text : page.holds) EXPECT_NE(shown.find(text), std::string::npos) << text;
  }
}

TEST(ReadmeFirstSteps, OperatorKeyIsMadeOnceAndNamedInTheTrustedKeys) {
  Checkout checkout;
  ChildRun first = checkout.make_operator_key();
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string key_path = checkout.dir.file("orvel-local/operator.key");
  const std::string keys_path = checkout.dir.file("orvel-local/trusted-keys");
  const std::string key = read_file(key_path);
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto parsed = parse_trusted_keys(keys_path);
  ASSERT_TRUE(parsed) << parsed.error().debug();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].name, std::optional<std::string>("operator"));
  ChildRun public_der = checkout.run({"openssl", "pkey", "-in", key_path, "-pubout", "-outform", "DER"});
  ASSERT_EQ(public_der.status, 0) << public_der.err;
  ASSERT_GE(public_der.out.size(), 32u);
  EXPECT_EQ((*parsed)[0].public_key, public_der.out.substr(public_der.out.size() - 32));

  // A second run keeps the key; a lost trusted-keys file is written again
  // from the same key.
  std::filesystem::remove(keys_path);
  ChildRun second = checkout.make_operator_key();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_file(key_path), key);
  auto again = parse_trusted_keys(keys_path);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, *parsed);
}

// sign-op.sh's envelope verifies with the node's own signature check, over
// exactly the payload bytes given, for payloads that an encoder in shell
// could get wrong.
TEST(ReadmeFirstSteps, SignOpEnvelopeVerifiesWithTheNodesCheck) {
  Checkout checkout;
  ASSERT_EQ(checkout.make_operator_key().status, 0);
  auto keys = parse_trusted_keys(checkout.dir.file("orvel-local/trusted-keys"));
  ASSERT_TRUE(keys) << keys.error().debug();
  KeyRing ring;
  ASSERT_TRUE(register_key(ring, (*keys)[0].public_key));

  struct Case {
    std::string name;
    std::string channel;
    std::string payload;
    bool from_stdin;
  };
  const std::vector<Case> cases = {
      {"an op", "operator", R"({"format_version":1,"kind":{"DeleteWorkspace":{"workspace":"w1"}}})", false},
      {"empty payload", "ops/agent", "", false},
      {"trailing newlines kept", "operator", "{}\n\n", true},
      {"spaces, UTF-8 and a NUL byte", "operator", std::string("{\"a\": \"\xc3\xa9\"}\0x", 13), true},
      {"slash and space in the channel", "team/agent one", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun signed_op = checkout.run(
        {"./scripts/sign-op.sh", "./orvel-local/operator.key", c.channel, c.from_stdin ? "-" : c.payload},
        c.from_stdin ? c.payload : std::string());
    ASSERT_EQ(signed_op.status, 0) << signed_op.err;
    nlohmann::json envelope = nlohmann::json::parse(signed_op.out, nullptr, false);
    ASSERT_TRUE(envelope.is_object()) << signed_op.out;
    EXPECT_EQ(envelope.value("channel", ""), c.channel);
    EXPECT_EQ(hex_decode(envelope.value("payload_hex", "")), std::optional<std::string>(c.payload));
    EXPECT_EQ(envelope.value("key_id", ""), (*keys)[0].key_id);
    std::optional<std::string> signature = hex_decode(envelope.value("signature_hex", ""));
    ASSERT_TRUE(signature);
    Witness witness;
    witness.key_id = envelope.value("key_id", "");
    witness.signature = *signature;
    auto checked = verify_payload_signature(ring, c.channel, c.payload, witness);
    EXPECT_TRUE(checked) << checked.error().debug();
    // The same signature over another channel does not verify: the channel is signed too.
    EXPECT_FALSE(verify_payload_signature(ring, c.channel + "x", c.payload, witness));
  }
}

TEST(ReadmeFirstSteps, SignOpRefusesWhatItCannotSign) {
  Checkout checkout;
  ASSERT_EQ(checkout.make_operator_key().status, 0);
  write_file(checkout.dir.file("not-a-key.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"./orvel-local/operator.key", "", "{}"}, "the channel must be non-empty"},
      {{"./orvel-local/operator.key", "a\"b", "{}"}, "without quotes"},
      {{"./orvel-local/operator.key", "a\\b", "{}"}, "without quotes"},
      {{"./orvel-local/operator.key", "a\tb", "{}"}, "control characters"},
      {{"./orvel-local/missing.key", "operator", "{}"}, "cannot read the key"},
      {{"./not-a-key.pem", "operator", "{}"}, "sign-op:"},
      {{"./orvel-local/operator.key", "operator"}, "usage: sign-op.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {"./scripts/sign-op.sh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildRun refused = checkout.run(argv);
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
  }
}

}  // namespace
}  // namespace orvel
