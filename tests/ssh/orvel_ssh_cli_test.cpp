// The orvel-ssh program as sshd runs it: arguments, SSH_ORIGINAL_COMMAND, one
// "orvel: " line on standard error with status 1 for every refusal, nothing
// on standard output, and the exec of git with its arguments and environment.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "ssh_fixture.h"
#include "support/child_process.h"

namespace orvel::ssh {
namespace {

using orvel::testing::ChildRun;
using orvel::testing::ChildSpec;
using orvel::testing::environment_with;
using orvel::testing::run_child;
using testing::kSecret;
using testing::SshFixture;

using Vars = std::map<std::string, std::optional<std::string>>;

ChildRun run_orvel_ssh(const std::vector<std::string>& args, std::optional<std::string> command,
                       Vars vars = {}) {
  vars["SSH_ORIGINAL_COMMAND"] = std::move(command);
  ChildSpec spec;
  spec.argv = {ORVEL_SSH_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = environment_with(vars);
  spec.timeout_ms = 20000;
  return run_child(spec);
}

const std::string kNeedsBoth = "orvel-ssh needs --root and --user; it is meant to be run by sshd as a forced command";
const std::string kGreeting =
    "hi ada, your key works. This account serves git and has no shell; clone with git@<host>:owner/repo.git";
const std::string kNotServed = "` is not served here; this account serves git-upload-pack and git-receive-pack";

class OrvelSshProgram : public ::testing::Test {
 protected:
  OrvelSshProgram() {
    f_.make_repo("team/tools.git");
    f_.make_repo("a.git/x.git");
    std::filesystem::create_directories(f_.root() + "/team/hollow.git");
    handoff_ = f_.write_handoff("handoff");
  }
  std::vector<std::string> args(bool with_handoff = false) const {
    std::vector<std::string> a = {"--root", f_.root(), "--user", "ada"};
    if (with_handoff) a.insert(a.end(), {"--handoff", handoff_});
    return a;
  }

  SshFixture f_;
  std::string handoff_;
};

TEST_F(OrvelSshProgram, EveryRefusalIsOneLineOnStandardErrorAndStatusOne) {
  const std::string root = f_.root();
  const std::string missing_handoff = f_.file("gone");
  const std::string no_secret = f_.write("no-secret", "api http://127.0.0.1:1\n");
  const std::vector<std::string> plain = args();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> command;
    std::string message;
  };
  const Case cases[] = {
      // Options come before the greeting.
      {{}, "git-upload-pack team/tools.git", kNeedsBoth},
      {{}, std::nullopt, kNeedsBoth},
      {{"--root", root}, std::nullopt, kNeedsBoth},
      {{"--root=" + root, "--user=ada"}, std::nullopt, kNeedsBoth},
      {{"--user", "ada", "--root"}, std::nullopt, "--root needs a value"},
      {{"--root", root, "--user", "ada", "--handoff"}, std::nullopt, "--handoff needs a value"},
      {{"--root", root, "--user", "ada", "x\xff"}, std::nullopt, "argument 5 is not valid UTF-8"},
      // A name after "--" is a name, never an option.
      {{"--root", root, "--handoff", missing_handoff, "--", "--handoff"}, std::nullopt,
       "hi --handoff, your key works. This account serves git and has no shell; clone with "
       "git@<host>:owner/repo.git"},
      {{"--root", root, "--user", "ada", "--", "bob"}, std::nullopt,
       "the account name is given twice: by --user and after --"},
      // The greeting, for a login without a command or with one that is not UTF-8.
      {plain, std::nullopt, kGreeting},
      {plain, std::string("git-upload-pack team/t\xffols.git"), kGreeting},
      {plain, "", "no command given"},
      {plain, "   ", "no command given"},
      // Words.
      {plain, "git-upload-pack team/tools.git; rm -rf /", "`;` is not allowed in a git command over ssh"},
      {plain, "git-upload-pack team/tools.git | cat", "`|` is not allowed in a git command over ssh"},
      {plain, "git-upload-pack `id`", "``` is not allowed in a git command over ssh"},
      {plain, "git-upload-pack $(id)/x.git", "`$` is not allowed in a git command over ssh"},
      {plain, "git-upload-pack \"team/tools.git\"", "`\"` is not allowed in a git command over ssh"},
      {plain, "git-upload-pack ~/x.git", "`~` is not allowed in a git command over ssh"},
      {plain, "git-upload-pack 'team/tools.git", "unterminated quote"},
      // Services.
      {plain, "git-upload-archive 'team/tools.git'", "`git-upload-archive" + kNotServed},
      {plain, "git upload-archive team/tools.git", "`git-upload-archive" + kNotServed},
      {plain, "sh -c id", "`sh" + kNotServed},
      {plain, "git", "`git" + kNotServed},
      {plain, "git-upload-pack", "git-upload-pack needs a repository"},
      {plain, "git receive-pack", "git-receive-pack needs a repository"},
      {plain, "git-upload-pack team/tools.git team/tools.git", "git-upload-pack takes exactly one repository"},
      {plain, "git-upload-pack team/tools.git --upload-pack=x",
       "`=` is not allowed in a git command over ssh"},
      {plain, "git-upload-pack team/tools.git --help", "git-upload-pack takes exactly one repository"},
      // Repository argument.
      {plain, "git-upload-pack team/tools/extra.git",
       "`team/tools/extra.git` is not a repository; write `owner/repo.git`"},
      {plain, "git-upload-pack '/team/tools.git/'", "`/team/tools.git/` is not a repository; write `owner/repo.git`"},
      {plain, "git-upload-pack //tools.git", "`//tools.git` is not a repository; write `owner/repo.git`"},
      {plain, "git-upload-pack team//tools.git", "`team//tools.git` is not a repository; write `owner/repo.git`"},
      {plain, "git-upload-pack ''", "`` is not a repository; write `owner/repo.git`"},
      {plain, "git-upload-pack ../../etc", "`../../etc` is not a repository; write `owner/repo.git`"},
      {plain, "git-upload-pack ../etc", "`..` may not start with a dot"},
      {plain, "git-upload-pack team/.git", "`.git` may not start with a dot"},
      {plain, "git-upload-pack .ssh/authorized_keys", "`.ssh` may not start with a dot"},
      {plain, "git-upload-pack 'team/to ols.git'", "` ` is not allowed in a repository name"},
      {plain, "git-upload-pack 'team/tools;id'", "`;` is not allowed in a repository name"},
      {plain, "git-upload-pack team/tööls", "`ö` is not allowed in a repository name"},
      {plain, "git-upload-pack team:x/tools", "`:` is not allowed in a repository name"},
      // The owner is tested before the name.
      {plain, "git-upload-pack t@m/.x", "`@` is not allowed in a repository name"},
      {plain, "git-upload-pack a.git/x.git", "no such repository"},
      // Repository on disk.
      {plain, "git-upload-pack team/nothing.git", "no such repository"},
      {plain, "git-upload-pack team/hollow.git", "no such repository"},
      // Handoff.
      {{"--root", root, "--user", "ada", "--handoff", missing_handoff}, "git-upload-pack team/tools.git",
       missing_handoff + ": No such file or directory (os error 2)"},
      {{"--root", root, "--user", "ada", "--handoff", no_secret}, "git-upload-pack team/tools.git",
       no_secret + ": no `secret` line"},
      {plain, "git-receive-pack team/tools.git",
       "this account cannot accept pushes: it was installed without --handoff, so a push would bypass the "
       "sequencer"},
      // git itself.
      {{"--root", root, "--user", "ada", "--git-binary", "/nonexistent/git"}, "git-upload-pack team/tools.git",
       "could not run `/nonexistent/git`: No such file or directory (os error 2)"},
      {{"--root", root, "--user", "ada", "--git-binary", "orvel-no-such-git"}, "git-upload-pack team/tools.git",
       "could not run `orvel-no-such-git`: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    ChildRun r = run_orvel_ssh(c.args, c.command);
    const std::string what = c.command.value_or("(no command)");
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, "orvel: " + c.message + "\n") << what;
    EXPECT_EQ(r.out, "") << what;
  }
}

// A stand-in for git that records how it was run and answers on standard output.
class FakeGit {
 public:
  explicit FakeGit(const SshFixture& f)
      : path_(f.file("fake-git")), args_(f.file("git-args")), env_(f.file("git-env")) {
    f.write("fake-git", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_ + "'\nenv > '" + env_ +
                            "'\nprintf 'pack protocol'\nexit 7\n");
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> args() const { return lines(args_); }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out;
    for (const std::string& line : lines(env_)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

 private:
  static std::vector<std::string> lines(const std::string& path) {
    std::istringstream in(orvel::testing::read_file(path));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string path_, args_, env_;
};

// What a client may try to hand git through sshd's AcceptEnv, and what the
// node's own names would look like if a client sent them.
const Vars kClientVars = {
    {"GIT_CONFIG_PARAMETERS", "'core.hookspath=/dev/null'"},
    {"GIT_CONFIG_COUNT", "1"},
    {"GIT_CONFIG_KEY_0", "uploadpack.packobjectshook"},
    {"GIT_CONFIG_VALUE_0", "touch /tmp/owned;"},
    {"GIT_DIR", "/etc"},
    {"GIT_EXEC_PATH", "/tmp"},
    {"GIT_PROTOCOL", "version=2"},
    {"ORVEL_API", "http://evil.example/api/git-update"},
    {"ORVEL_INTERNAL", "forged"},
    {"ORVEL_SOMETHING", "x"},
    {"XDG_CONFIG_HOME", "/tmp/client-config"},
    {"XDG_DATA_HOME", "/tmp/client-data"},
    {"HOME", "/tmp/client-home"},
    {"EDITOR", "/tmp/client-editor"},
    {"PAGER", "/tmp/client-pager"},
    {"TMPDIR", "/tmp/client-tmp"},
    {"LANG", "C.UTF-8"},
};

// The names git's environment holds, less those the recording shell adds.
std::set<std::string> names_of(const std::map<std::string, std::string>& env) {
  std::set<std::string> names;
  for (const auto& [name, value] : env) {
    if (name != "PWD" && name != "SHLVL" && name != "_" && name != "OLDPWD") names.insert(name);
  }
  return names;
}

std::string account_home() {
  const struct passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : "/";
}

TEST_F(OrvelSshProgram, FetchExecsUploadPackWithOnlyTheListedVariables) {
  FakeGit git(f_);
  std::vector<std::string> a = args(true);
  a.insert(a.end(), {"--git-binary", git.path()});
  ChildRun r = run_orvel_ssh(a, "git-upload-pack '/team/tools.git'", kClientVars);
  // git's status and standard output are the command's.
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "pack protocol");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(git.args(), (std::vector<std::string>{"upload-pack", f_.root() + "/team/tools.git"}));

  std::map<std::string, std::string> env = git.env();
  EXPECT_EQ(names_of(env), (std::set<std::string>{"GIT_PROTOCOL", "HOME", "PATH"}));
  EXPECT_EQ(env["GIT_PROTOCOL"], "version=2");
  EXPECT_EQ(env["HOME"], account_home());
  EXPECT_EQ(env["PATH"], std::getenv("PATH"));
}

TEST_F(OrvelSshProgram, PushExecsReceivePackWithTheHookEnvironment) {
  FakeGit git(f_);
  std::vector<std::string> a = args(true);
  a.insert(a.end(), {"--git-binary", git.path()});
  ChildRun r = run_orvel_ssh(a, "git receive-pack team/tools", kClientVars);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "pack protocol");
  EXPECT_EQ(git.args(), (std::vector<std::string>{"receive-pack", f_.root() + "/team/tools.git"}));
  std::map<std::string, std::string> env = git.env();
  EXPECT_EQ(env["ORVEL_API"], "http://127.0.0.1:8417/api/git-update");
  EXPECT_EQ(env["ORVEL_ABORT"], "http://127.0.0.1:8417/api/git-abort");
  EXPECT_EQ(env["ORVEL_REPO"], "team/tools.git");
  EXPECT_EQ(env["ORVEL_USER"], "ada");
  EXPECT_EQ(env["ORVEL_INTERNAL"], kSecret);
  EXPECT_EQ(names_of(env), (std::set<std::string>{"GIT_PROTOCOL", "HOME", "PATH", "ORVEL_API", "ORVEL_ABORT",
                                                  "ORVEL_REPO", "ORVEL_USER", "ORVEL_INTERNAL"}));
  EXPECT_EQ(env["GIT_PROTOCOL"], "version=2");
  EXPECT_EQ(env["HOME"], account_home());
}

}  // namespace
}  // namespace orvel::ssh
