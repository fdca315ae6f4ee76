// The pre-receive hook run by sh as git runs it: lines on its input, the
// hook environment, and a receiver of its callbacks on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "node/platform/hook_callbacks.h"
#include "node/repos/pre_receive_hook.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

// Ids of 40 hex digits, the length of a SHA-1 object name. An all-zero old id is how git tells a
// pre-receive hook that the ref is being created. No test makes objects with these ids, so the
// outcome rests on the hook's input, its variables and the receiver's answer.
const std::string kA(40, 'a'), kB(40, 'b'), kZero(40, '0');

// Each test gets its own hook script and receiver. The hook finds the wrappers in bin before the
// system's programs, and they pass the work on to the real ones, so requests truly reach the
// receiver while the logs show what was started.
class HookScriptTest : public ::testing::Test {
 protected:
  HookScriptTest() {
    hook = (rig.tmp.path() / "pre-receive").string();
    // The script needs no execute permission because run_hook hands it to sh as an argument; the
    // wrappers below are found through PATH and do need it.
    http::testing::write_file(hook, pre_receive_hook_script());
    // A curl in front of the real one that records its arguments.
    bin = (rig.tmp.path() / "bin").string();
    fs::create_directories(bin);
    // "$*" joins the arguments into one logged line, while "$@" passes them on unchanged. With
    // exec the real curl takes the wrapper's place, keeping its input and exit status.
    http::testing::write_file(bin + "/curl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"" + bin +
                                                 "/curl-args\"\nexec /usr/bin/curl \"$@\"\n");
    ::chmod((bin + "/curl").c_str(), 0755);
    // And a sed that counts its runs: the hook's cost must not grow a
    // process per ref.
    http::testing::write_file(bin + "/sed", "#!/bin/sh\necho run >>\"" + bin + "/sed-runs\"\nexec /bin/sed \"$@\"\n");
    ::chmod((bin + "/sed").c_str(), 0755);
  }
  // The log grows across all runs of the hook in one test, so compare differences, not totals. The
  // first sed run creates it, hence zero when it is absent.
  size_t sed_runs() const {
    if (!fs::exists(bin + "/sed-runs")) return 0;
    const std::string runs = http::testing::read_file(bin + "/sed-runs");
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }

  // Runs the hook with `lines` on its input and the given variables.
  ProgramResult run_hook(const std::string& lines, const std::vector<std::string>& vars) {
    // env -i keeps variables of the test's own process from reaching the hook. The assignments
    // must come before sh, since env takes the first argument without an equals sign as the
    // program to run.
    std::vector<std::string> argv = {"env", "-i", "PATH=" + bin + ":/usr/bin:/bin"};
    argv.insert(argv.end(), vars.begin(), vars.end());
    argv.insert(argv.end(), {"sh", hook});
    http::testing::RunningProgram p(argv);
    p.write_stdin(lines);
    return p.wait();
  }
  std::vector<std::string> hook_env(const std::string& user = "alice") {
    const std::string base = rig.url("api/");
    return {"ORVEL_API=" + base + "git-update", "ORVEL_ABORT=" + base + "git-abort", "ORVEL_REPO=team/site.git",
            "ORVEL_USER=" + user, "ORVEL_INTERNAL=1e-secret-token-value"};
  }

  GatewayRig rig;
  std::string hook;
  std::string bin;
};

// An empty callback list could also mean a request that failed, so the missing curl log is checked
// too: it shows that curl was never started.
TEST_F(HookScriptTest, WithoutTheHookEnvironmentEveryUpdateIsAccepted) {
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/main\n" + kA + " " + kB + " refs/heads/x\n", {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(rig.callbacks().empty());
  EXPECT_FALSE(fs::exists(bin + "/curl-args"));
}

TEST_F(HookScriptTest, PostsTheWholePushAsOneJsonBodyWithTheTokenOffTheCommandLine) {
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/main\n" + kA + " " + kB + " refs/tags/v1\n", hook_env());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/git-update");
  EXPECT_EQ(seen[0].token, "1e-secret-token-value");
  // The hook's parent (here the test) is the receive-pack the node may watch.
  EXPECT_EQ(seen[0].body, R"({"repo":"team/site.git","user":"alice","cert_status":"","signer":"","push":"",)"
                          R"("receive_pack":")" + std::to_string(::getpid()) + R"(","updates":[)"
                          R"([")" + kZero + R"(",")" + kA + R"(","refs/heads/main"],)" + "\n" +
                              R"([")" + kA + R"(",")" + kB + R"(","refs/tags/v1"])" + "\n]}");
  Result<std::optional<PushUpdates>, std::string> parsed = parse_push_updates(seen[0].body, 10);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->has_value());
  // Two dereferences, one through the Result and one through the optional, which is why both are
  // asserted first.
  const PushUpdates& push = **parsed;
  EXPECT_EQ(push.count, 2u);
  ASSERT_EQ(push.updates.size(), 2u);
  EXPECT_EQ(push.updates[1].refname, "refs/tags/v1");
  EXPECT_EQ(push.updates[1].old_oid, kA);
  EXPECT_EQ(push.updates[1].new_oid, kB);
  // The body names the user once, for the whole push; the parser hands it on with the update.
  EXPECT_EQ(push.updates[1].origin.user, "alice");
  EXPECT_EQ(push.receive_pack, ::getpid());
  // Finding the URL in the log first proves that the arguments were recorded, so the token's
  // absence below means something.
  const std::string args = http::testing::read_file(bin + "/curl-args");
  EXPECT_NE(args.find("git-update"), std::string::npos);
  EXPECT_EQ(args.find("secret-token"), std::string::npos) << args;
}

TEST_F(HookScriptTest, HostileValuesStayInsideTheirStrings) {
  // Pasted in unescaped, this value would end the signer string and add a second "user" member
  // with the value root.
  const std::string signer = R"(x","user":"root","cert_status":"G)";
  const std::string ref = R"(refs/heads/a"b\c)";
  // The second ref name, unescaped, would close its own update and open another, giving three
  // entries instead of two.
  ProgramResult r = run_hook(kZero + " " + kA + " " + ref + "\n" + kZero + " " + kA + " refs/heads/x\"],[\"y\n",
                             [&] {
                               // The trailing backslash matters as well: left unescaped, it would
                               // escape the quote that closes the user string.
                               std::vector<std::string> v = hook_env(R"(al"ice\)");
                               v.push_back("GIT_PUSH_CERT_STATUS=B");
                               v.push_back("GIT_PUSH_CERT_SIGNER=" + signer);
                               return v;
                             }());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(seen[0].body);
  // A repeated key would not raise this count, because the parsed object holds one value per key;
  // the value checks that follow catch that case.
  EXPECT_EQ(body.size(), 7u);
  EXPECT_EQ(body["user"], R"(al"ice\)");
  EXPECT_EQ(body["signer"], signer);
  EXPECT_EQ(body["cert_status"], "B");
  ASSERT_EQ(body["updates"].size(), 2u);
  EXPECT_EQ(body["updates"][0][2], ref);
  EXPECT_EQ(body["updates"][1][2], "refs/heads/x\"],[\"y");
  // The node reads the same values, and refuses the ref names.
  Result<std::optional<PushUpdates>, std::string> parsed = parse_push_updates(seen[0].body, 10);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("malformed_request"), std::string::npos);
}

// JSON allows no raw line feed inside a string, so the parser refuses the whole body and the
// "user" text after the line feed is never taken as a member.
TEST_F(HookScriptTest, ASignerWithALineFeedReachesTheNodeAsInvalidJson) {
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/main\n", [&] {
    std::vector<std::string> v = hook_env();
    v.push_back("GIT_PUSH_CERT_SIGNER=x\n\"user\":\"root");
    return v;
  }());
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(parse_push_updates(seen[0].body, 10));
}

// The node records all of a push or none of it, so a refusal is the end:
// the hook shows the ref the node names and its reason, and posts nothing more.
TEST_F(HookScriptTest, ARefusalPrintsTheRefTheNodeNamesAndPostsNothingMore) {
  // The refused ref is the middle one of three, so a hook that printed the first or last ref would
  // fail the exact comparison below.
  rig.set_answer([](const Callback&) {
    return ApiReply{400, R"({"code":"stale_head","error":"two moved meanwhile","next":"fetch","refname":"refs/heads/two"})"};
  });
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/one\n" + kA + " " + kB + " refs/heads/two\n" + kZero +
                                 " " + kB + " refs/heads/three\n",
                             hook_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvel: refs/heads/two rejected: two moved meanwhile\n");
  std::vector<Callback> seen = rig.callbacks();
  // The environment also holds an abort address, so a single callback shows that nothing was
  // posted there after the refusal.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/git-update");
}

// A push of many refs costs the hook one request and a fixed number of
// processes, however many refs it carries; the updates keep git's order.
TEST_F(HookScriptTest, ManyUpdatesGoInOneRequestInGitsOrder) {
  auto push_of = [&](size_t n) {
    std::string lines;
    for (size_t i = 0; i < n; ++i) lines += kZero + " " + kA + " refs/tags/t" + std::to_string(i) + "\n";
    return lines;
  };
  // The push of three refs sets the baseline for the sed count.
  ASSERT_EQ(run_hook(push_of(3), hook_env()).status, 0);
  const size_t sed_for_three = sed_runs();
  ProgramResult r = run_hook(push_of(2000), hook_env());
  EXPECT_EQ(r.status, 0) << r.err;
  // The count is cumulative: if three refs cost k runs, the total must now be 2k. One more process
  // per ref would add about 2000.
  EXPECT_EQ(sed_runs() - sed_for_three, sed_for_three);
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 2u);
  // Index 1 is the large push; index 0 is the baseline run.
  Result<std::optional<PushUpdates>, std::string> parsed = parse_push_updates(seen[1].body, 5000);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->has_value());
  ASSERT_EQ((*parsed)->updates.size(), 2000u);
  for (size_t i : {size_t{0}, size_t{1}, size_t{1999}}) {
    EXPECT_EQ((*parsed)->updates[i].refname, "refs/tags/t" + std::to_string(i));
  }
}

// Both cases leave the hook without a reason to show, so it must still refuse and fall back to its
// fixed message with the ref's name.
TEST_F(HookScriptTest, ARefusalWithoutAnErrorOrAnUnreachableNodeIsTheSequencersRefusal) {
  rig.set_answer([](const Callback&) { return ApiReply{500, "{}"}; });
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/one\n", hook_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvel: ref update rejected by sequencer: refs/heads/one\n");

  // Port 1 on loopback stands for a node that does not answer: curl is expected to fail to
  // connect, and the rig's receiver plays no part in this run.
  std::vector<std::string> unreachable = {"ORVEL_API=http://127.0.0.1:1/api/git-update",
                                          "ORVEL_ABORT=http://127.0.0.1:1/api/git-abort", "ORVEL_REPO=r.git",
                                          "ORVEL_USER=u", "ORVEL_INTERNAL=t"};
  r = run_hook(kZero + " " + kA + " refs/heads/one\n", unreachable);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvel: ref update rejected by sequencer: refs/heads/one\n");
}

}  // namespace
}  // namespace orvel::testing
