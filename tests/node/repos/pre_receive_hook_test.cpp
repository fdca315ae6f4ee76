// The pre-receive hook run by sh as git runs it: lines on its input, the
// hook environment, and a receiver of its callbacks on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/platform/hook_callbacks.h"
#include "node/repos/pre_receive_hook.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

const std::string kA(40, 'a'), kB(40, 'b'), kZero(40, '0');

class HookScriptTest : public ::testing::Test {
 protected:
  HookScriptTest() {
    hook = (rig.tmp.path() / "pre-receive").string();
    http::testing::write_file(hook, pre_receive_hook_script());
    // A curl in front of the real one that records its arguments.
    bin = (rig.tmp.path() / "bin").string();
    fs::create_directories(bin);
    http::testing::write_file(bin + "/curl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"" + bin +
                                                 "/curl-args\"\nexec /usr/bin/curl \"$@\"\n");
    ::chmod((bin + "/curl").c_str(), 0755);
  }

  // Runs the hook with `lines` on its input and the given variables.
  ProgramResult run_hook(const std::string& lines, const std::vector<std::string>& vars) {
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

TEST_F(HookScriptTest, WithoutTheHookEnvironmentEveryUpdateIsAccepted) {
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/main\n" + kA + " " + kB + " refs/heads/x\n", {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(rig.callbacks().empty());
  EXPECT_FALSE(fs::exists(bin + "/curl-args"));
}

TEST_F(HookScriptTest, PostsEachUpdateAsJsonWithTheTokenOffTheCommandLine) {
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/main\n" + kA + " " + kB + " refs/tags/v1\n", hook_env());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].token, "1e-secret-token-value");
  EXPECT_EQ(seen[0].body,
            R"({"repo":"team/site.git","refname":"refs/heads/main","old":")" + kZero + R"(","new":")" + kA +
                R"(","user":"alice","cert_status":"","signer":"","push":"","count":"2","index":"1"})");
  const nlohmann::json second = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(second["refname"], "refs/tags/v1");
  EXPECT_EQ(second["count"], "2");
  EXPECT_EQ(second["index"], "2");
  const std::string args = http::testing::read_file(bin + "/curl-args");
  EXPECT_NE(args.find("git-update"), std::string::npos);
  EXPECT_EQ(args.find("secret-token"), std::string::npos) << args;
}

TEST_F(HookScriptTest, HostileValuesStayInsideTheirStrings) {
  const std::string signer = R"(x","user":"root","cert_status":"G)";
  const std::string ref = R"(refs/heads/a"b\c)";
  ProgramResult r = run_hook(kZero + " " + kA + " " + ref + "\n",
                             [&] {
                               std::vector<std::string> v = hook_env(R"(al"ice\)");
                               v.push_back("GIT_PUSH_CERT_STATUS=B");
                               v.push_back("GIT_PUSH_CERT_SIGNER=" + signer);
                               return v;
                             }());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body.size(), 10u);
  EXPECT_EQ(body["user"], R"(al"ice\)");
  EXPECT_EQ(body["signer"], signer);
  EXPECT_EQ(body["cert_status"], "B");
  EXPECT_EQ(body["refname"], ref);
  // The node reads the same values, and refuses the ref name.
  Result<RefUpdate, std::string> parsed = parse_ref_update(seen[0].body);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("malformed_request"), std::string::npos);
}

TEST_F(HookScriptTest, ASignerWithALineFeedReachesTheNodeAsInvalidJson) {
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/main\n", [&] {
    std::vector<std::string> v = hook_env();
    v.push_back("GIT_PUSH_CERT_SIGNER=x\n\"user\":\"root");
    return v;
  }());
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(parse_ref_update(seen[0].body));
}

TEST_F(HookScriptTest, ARefusalRetractsWhatWasAcceptedAndStops) {
  rig.set_answer([](const Callback& cb) {
    if (cb.path == "/api/git-update" && cb.body.find("refs/heads/two") != std::string::npos) {
      return ApiReply{400, R"({"code":"stale_head","error":"two moved meanwhile","next":"fetch"})"};
    }
    return ApiReply{200, R"({"ok":true})"};
  });
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/one\n" + kA + " " + kB + " refs/heads/two\n" + kZero +
                                 " " + kB + " refs/heads/three\n",
                             hook_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvel: refs/heads/two rejected: two moved meanwhile\n");
  std::vector<Callback> seen = rig.callbacks();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/api/git-abort");
  // The update as it was posted, in a retraction pass of its own: one of one.
  nlohmann::json posted = nlohmann::json::parse(seen[0].body);
  nlohmann::json retracted = nlohmann::json::parse(seen[2].body);
  EXPECT_EQ(posted["count"], "3");
  EXPECT_EQ(posted["index"], "1");
  EXPECT_EQ(retracted["count"], "1");
  EXPECT_EQ(retracted["index"], "1");
  for (nlohmann::json* j : {&posted, &retracted}) {
    j->erase("count");
    j->erase("index");
  }
  EXPECT_EQ(retracted, posted);
}

// The node learns a push's size with its first update: the hook reads every
// line before it posts, and numbers each update of the push (and of the
// retraction pass) from 1.
TEST_F(HookScriptTest, EveryUpdateCarriesItsPlaceInThePass) {
  rig.set_answer([](const Callback& cb) {
    if (cb.path == "/api/git-update" && cb.body.find("refs/tags/t3") != std::string::npos) {
      return ApiReply{400, R"({"code":"quota_exceeded","error":"no more","next":"x"})"};
    }
    return ApiReply{200, R"({"ok":true})"};
  });
  std::string lines;
  for (int i = 1; i <= 4; ++i) lines += kZero + " " + kA + " refs/tags/t" + std::to_string(i) + "\n";
  ProgramResult r = run_hook(lines, hook_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvel: refs/tags/t3 rejected: no more\n");
  std::vector<Callback> seen = rig.callbacks();
  struct Want {
    std::string path, ref, count, index;
  };
  const Want wants[] = {
      {"/api/git-update", "refs/tags/t1", "4", "1"}, {"/api/git-update", "refs/tags/t2", "4", "2"},
      {"/api/git-update", "refs/tags/t3", "4", "3"}, {"/api/git-abort", "refs/tags/t1", "2", "1"},
      {"/api/git-abort", "refs/tags/t2", "2", "2"},
  };
  ASSERT_EQ(seen.size(), std::size(wants));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json body = nlohmann::json::parse(seen[i].body);
    EXPECT_EQ(seen[i].path, wants[i].path);
    EXPECT_EQ(body["refname"], wants[i].ref);
    EXPECT_EQ(body["count"], wants[i].count);
    EXPECT_EQ(body["index"], wants[i].index);
    EXPECT_TRUE(parse_ref_update(seen[i].body)) << seen[i].body;
  }
}

TEST_F(HookScriptTest, ARefusalWithoutAnErrorOrAnUnreachableNodeIsTheSequencersRefusal) {
  rig.set_answer([](const Callback&) { return ApiReply{500, "{}"}; });
  ProgramResult r = run_hook(kZero + " " + kA + " refs/heads/one\n", hook_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvel: ref update rejected by sequencer: refs/heads/one\n");

  std::vector<std::string> unreachable = {"ORVEL_API=http://127.0.0.1:1/api/git-update",
                                          "ORVEL_ABORT=http://127.0.0.1:1/api/git-abort", "ORVEL_REPO=r.git",
                                          "ORVEL_USER=u", "ORVEL_INTERNAL=t"};
  r = run_hook(kZero + " " + kA + " refs/heads/one\n", unreachable);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvel: ref update rejected by sequencer: refs/heads/one\n");
}

}  // namespace
}  // namespace orvel::testing
