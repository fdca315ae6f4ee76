// Repository names, creation, configuration, adoption, listing and the
// repository endpoints' replies, against real git in scratch roots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "node/access/acl.h"
#include "node/repos/pre_receive_hook.h"
#include "node/repos/repo_names.h"
#include "node/repos/repo_scan.h"
#include "node/repos/repo_setup.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

// Validation is pure string work: the root `/r` need not exist, and an accepted name comes back as
// root, slash and name unchanged. `team/site` passes here although it lacks `.git`; the suffix is
// a rule of create_repo alone, which answers it with its own message.
TEST(RepoNames, AcceptedAndRefused) {
  for (const char* good : {"team/site.git", "site.git", "team/sub/site.git", "a.b/c-d_e.git", "team/site"}) {
    SCOPED_TRACE(good);
    Result<std::string, IoError> path = validate_repo_name("/r", good);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, std::string("/r/") + good);
  }
  // These cover `..`, a leading, doubled or trailing slash, the empty name, pieces that begin with
  // a dot, and characters outside the name set. In `\x7f.git` the hex escape ends at the dot,
  // which is no hex digit, so exactly one control byte (DEL) is tested.
  for (const char* bad : {"team/../site.git", "/team/site.git", "team//site.git", "team@/site.git", "team/*.git",
                          "team/site.git/", "", "../x.git", "team/.orvel.git", ".orvel/x.git", "team/.x/site.git",
                          "te\"am/site.git", "team\\x/site.git", "team/si\nte.git", "team/\x7f.git"}) {
    SCOPED_TRACE(bad);
    Result<std::string, IoError> path = validate_repo_name("/r", bad);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind, IoError::Kind::InvalidInput);
    // The text is the same for each bad name, so a caller learns that a name was refused but not
    // which rule it broke.
    EXPECT_EQ(path.error().text(), "bad repo name");
  }
}

// gtest builds a new fixture object per test, so each test starts with an empty scratch root and
// no repository carries over from another.
class RepoRootTest : public ::testing::Test {
 protected:
  // Only joins strings and never touches the disk, so it serves equally for names that are
  // expected not to exist.
  std::string path(const std::string& name) const { return tmp.path().string() + "/" + name; }
  // Asks git itself rather than reading the file. An unset key makes git exit with 1, which git_ok
  // records as a test failure; for a key given twice, `--get` returns the last value only.
  std::string config(const std::string& repo, const std::string& key) {
    return git_ok(path(repo), {"config", "--get", key});
  }
  static nlohmann::json json_of(const ApiReply& reply) { return nlohmann::json::parse(reply.body); }

  TempDir tmp;
  // Must stay below `tmp`: members are initialised in declaration order, and this initialiser
  // reads `tmp`.
  std::string root = tmp.path().string();
};

TEST_F(RepoRootTest, CreateRepoRepliesAsTheEndpointDoes) {
  ApiReply created = create_repo(root, R"({"name":"team/site.git"})");
  EXPECT_EQ(created.status, 201);
  // Compared as raw text, so key order and spacing are part of what the endpoint promises.
  EXPECT_EQ(created.body, R"({"created":true,"format_version":1,"name":"team/site.git"})");
  EXPECT_TRUE(fs::is_directory(path("team/site.git/objects")));

  struct Case {
    const char* body;
    uint16_t status;
    const char* error;
  };
  // The first case relies on the repository created above. `x.gi` and `git` probe the suffix test
  // at its edges: one is a letter short of `.git`, the other is shorter than the suffix itself.
  // The names from `team/../site.git` on do end in `.git`, so they get past that test and reach
  // the legality rule.
  const Case cases[] = {
      {R"({"name":"team/site.git"})", 409, "that repository already exists"},
      {"not json", 400, "the request body is not JSON"},
      {R"({"nom":"x.git"})", 400, "no `name` in the request"},
      {R"({"name":7})", 400, "no `name` in the request"},
      {R"(["team/site.git"])", 400, "no `name` in the request"},
      {R"({"name":"team/site"})", 400, "a repository name must end in `.git`"},
      {R"({"name":"x.gi"})", 400, "a repository name must end in `.git`"},
      {R"({"name":"git"})", 400, "a repository name must end in `.git`"},
      {R"({"name":"team/../site.git"})", 400, "that is not a legal repository name"},
      {R"({"name":"/team/site.git"})", 400, "that is not a legal repository name"},
      {R"({"name":"team//site.git"})", 400, "that is not a legal repository name"},
      {R"({"name":"team@/site.git"})", 400, "that is not a legal repository name"},
      {R"({"name":"team/*.git"})", 400, "that is not a legal repository name"},
      {R"({"name":".orvel/site.git"})", 400, "that is not a legal repository name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ApiReply reply = create_repo(root, c.body);
    EXPECT_EQ(reply.status, c.status);
    // On an object without `error`, the lookup yields null, so a missing key shows up as a failed
    // comparison rather than an exception.
    EXPECT_EQ(json_of(reply)["error"], c.error);
    EXPECT_TRUE(json_of(reply).contains("next"));
  }
  // Neither the refused `.orvel/site.git` nor the successful creation before it may leave the
  // node's own directory behind.
  EXPECT_FALSE(fs::exists(path(".orvel")));
  EXPECT_EQ(create_repo(root, R"({"name":"site.git"})").status, 201);
  EXPECT_EQ(create_repo(root, R"({"name":"team/sub/site.git"})").status, 201);
}

TEST_F(RepoRootTest, ConfigurationAndHookAreWrittenAndTheSeedIsKept) {
  // No configure_repo call follows before the checks: creation alone must leave the repository
  // fully configured.
  ASSERT_TRUE(create_bare_repo(root, "team/site.git"));
  const std::string repo = "team/site.git";
  EXPECT_EQ(config(repo, "http.receivepack"), "true");
  // The stored path has its symbolic links resolved, so the expected one goes through canonical
  // too; otherwise the test would fail where the temporary directory is reached through a link.
  EXPECT_EQ(config(repo, "core.hooksPath"), fs::canonical(path(repo)).string() + "/hooks");
  EXPECT_EQ(config(repo, "gpg.format"), "ssh");
  // The signers file belongs to the root and is shared by its repositories, unlike the hooks path,
  // which is each repository's own. The setting is written even though creation makes no `.orvel`
  // directory.
  EXPECT_EQ(config(repo, "gpg.ssh.allowedSignersFile"), fs::canonical(root).string() + "/.orvel/allowed_signers");
  EXPECT_EQ(config(repo, "uploadpack.allowFilter"), "true");
  EXPECT_EQ(config(repo, "uploadpack.allowAnySHA1InWant"), "true");
  EXPECT_EQ(config(repo, "core.commitGraph"), "true");
  EXPECT_EQ(config(repo, "gc.writeCommitGraph"), "true");
  const std::string seed = config(repo, "receive.certNonceSeed");
  // 67 characters are the three of the prefix `1e-` and 64 after it.
  EXPECT_EQ(seed.size(), 67u);
  EXPECT_EQ(seed.substr(0, 3), "1e-");
  // git ignores a hook that is not executable, so the mode matters as much as the content.
  EXPECT_EQ(mode_of(path(repo + "/hooks/pre-receive")), 0755u);
  EXPECT_EQ(http::testing::read_file(path(repo + "/hooks/pre-receive")), pre_receive_hook_script());

  // Configuring again keeps the seed, restores a damaged hook, and makes a
  // missing hooks directory.
  http::testing::write_file(path(repo + "/hooks/pre-receive"), "#!/bin/sh\nexit 0\n");
  // The damaged hook exits 0, which would accept any push, so configuring must look at the hook's
  // content and not merely find a file there.
  ASSERT_TRUE(configure_repo(root, path(repo)));
  EXPECT_EQ(config(repo, "receive.certNonceSeed"), seed);
  EXPECT_EQ(http::testing::read_file(path(repo + "/hooks/pre-receive")), pre_receive_hook_script());
  fs::remove_all(path(repo + "/hooks"));
  ASSERT_TRUE(configure_repo(root, path(repo)));
  EXPECT_EQ(mode_of(path(repo + "/hooks/pre-receive")), 0755u);
  EXPECT_EQ(fs::directory_iterator(path(repo + "/hooks"))->path().filename(), "pre-receive");  // no temporary left
}

// The identity of a file: a rewrite (git's rename of config.lock, the hook's
// temporary) gives it another inode.
struct FileIdentity {
  // The defaults stand for a file that cannot be examined. Two missing files therefore compare
  // equal, so a before-and-after check means something only if the file existed at first.
  ino_t inode = 0;
  int64_t mtime_ns = -1;
  bool operator==(const FileIdentity&) const = default;
};

// Whole nanoseconds in one integer: 2 s and 5 ns give 2000000005. Comparing the time as well as
// the inode also catches a rewrite in place, which keeps the inode.
FileIdentity identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST_F(RepoRootTest, ASettingThatHoldsIsNotWrittenAgainAndOneThatDoesNotIs) {
  ASSERT_TRUE(create_bare_repo(root, "team/site.git"));
  const std::string repo = path("team/site.git");
  // Taken after creation has written everything, so the configure_repo call that follows has
  // nothing to change and must leave both files untouched.
  const FileIdentity config_before = identity_of(repo + "/config");
  const FileIdentity hook_before = identity_of(repo + "/hooks/pre-receive");
  ASSERT_TRUE(configure_repo(root, repo));
  EXPECT_EQ(identity_of(repo + "/config"), config_before);
  EXPECT_EQ(identity_of(repo + "/hooks/pre-receive"), hook_before);
  EXPECT_FALSE(fs::exists(repo + "/" + kConfigWriteMark));

  // What an older start or a person left: a relative hooks path, a key given
  // twice, a value spelt otherwise. Each is written; the seed is kept.
  const std::string seed = config("team/site.git", "receive.certNonceSeed");
  git_ok(repo, {"config", "core.hooksPath", "hooks"});
  // `--add` leaves two values, `ssh` and then `openpgp`. The check below uses `--get-all`, because
  // `--get` would show only the last and hide a leftover duplicate.
  git_ok(repo, {"config", "--add", "gpg.format", "openpgp"});
  // git reads `yes` as true, so the meaning already holds; the value is still rewritten, since the
  // spelling is what gets compared.
  git_ok(repo, {"config", "uploadpack.allowFilter", "yes"});
  ASSERT_TRUE(configure_repo(root, repo));
  EXPECT_EQ(config("team/site.git", "core.hooksPath"), fs::canonical(repo).string() + "/hooks");
  EXPECT_EQ(git_ok(repo, {"config", "--get-all", "gpg.format"}), "ssh");
  EXPECT_EQ(config("team/site.git", "uploadpack.allowFilter"), "true");
  EXPECT_EQ(config("team/site.git", "receive.certNonceSeed"), seed);
  EXPECT_FALSE(fs::exists(repo + "/" + kConfigWriteMark));
}

// A config.lock met by a start that must write: settled only when the mark
// of an earlier node's write proves it that write's, else refused naming it.
TEST_F(RepoRootTest, ALockLeftByAStoppedWriteOfAnEarlierNodeIsSettledAndNoOtherIs) {
  // A lock is settled only when these hold together: a mark exists, its pid is no running process,
  // the lock is no older than the mark, and the lock is older than the node's hold on the root.
  // Each refused case breaks exactly one of them.
  ASSERT_TRUE(create_bare_repo(root, "team/site.git"));
  const std::string repo = path("team/site.git");
  const std::string lock = repo + "/config.lock";
  const std::string mark = repo + "/" + kConfigWriteMark;
  // Creating a repository does not make this directory, and the writer file below needs it.
  fs::create_directories(path(".orvel"));
  const std::string writer = path(".orvel/wdlock");
  // Times in whole seconds from a base, set on the files; -1: no such file.
  auto set_time = [](const std::string& file, int64_t second) {
    const struct timespec times[2] = {{1'700'000'000 + second, 0}, {1'700'000'000 + second, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  };
  const std::string gone_pid = "999999999";  // beyond any pid the system gives
  const std::string own_pid = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string mark_pid;  // empty: no mark
    int64_t mark_time, lock_time, writer_time;
    bool settled;
  };
  // Traced: mark 10, lock 11, writer 20 is in order and settled, and a lock at 10 still counts as
  // not older than the mark. Lock 11 against mark 12 came before the marked write, and lock 21
  // against writer 20 came after this node took the root; both are refused.
  const Case cases[] = {
      {"an earlier node's write, stopped", gone_pid, 10, 11, 20, true},
      {"the lock in the same tick as the mark", gone_pid, 10, 10, 20, true},
      {"no mark: whose lock is unknown", "", 10, 11, 20, false},
      {"the mark is this process's own", own_pid, 10, 11, 20, false},
      {"the lock older than the mark: met by that write", gone_pid, 12, 11, 20, false},
      {"the lock made since this node took the root", gone_pid, 10, 21, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the lock is written, because `git config` takes config.lock itself and
    // would fail on it. After a refused case the key is still unset and git exits with 5, hence
    // git_in, which does not insist on success.
    git_in(repo, {"config", "--unset-all", "http.receivepack"});  // the start must write (unset already: 5)
    if (!c.mark_pid.empty()) {
      http::testing::write_file(mark, c.mark_pid);
      set_time(mark, c.mark_time);
    }
    // Recognisable content, so that the refused branch can show the lock was neither removed nor
    // rewritten.
    http::testing::write_file(lock, "[core]\n");
    set_time(lock, c.lock_time);
    http::testing::write_file(writer, "1");
    set_time(writer, c.writer_time);
    std::vector<std::string> settled;
    Status<IoError> configured = configure_repo(root, repo, &settled);
    if (c.settled) {
      ASSERT_TRUE(configured) << configured.error().text();
      // The paths of settled locks are handed back through the out parameter, and the missing
      // setting must have been written in the same call.
      EXPECT_EQ(settled, std::vector<std::string>{lock});
      EXPECT_EQ(config("team/site.git", "http.receivepack"), "true");
      EXPECT_FALSE(fs::exists(mark));
    } else {
      ASSERT_FALSE(configured);
      EXPECT_EQ(configured.error().text(),
                lock + " exists: a git is changing this repository's configuration, or one was stopped while it did; "
                       "once no git runs in " + repo + ", remove " + lock + " and start the node again");
      EXPECT_TRUE(settled.empty());
      EXPECT_EQ(http::testing::read_file(lock), "[core]\n");  // never another's lock
    }
    // Clears the way for the next case, whose unset needs the lock free. Removing a file that is
    // already gone is no error, so this serves both branches.
    fs::remove(lock);
    fs::remove(mark);
  }
}

TEST_F(RepoRootTest, AConfigGitCannotReadRefusesNamingTheFile) {
  ASSERT_TRUE(create_bare_repo(root, "team/site.git"));
  const std::string repo = path("team/site.git");
  // The unclosed section header makes git refuse the whole file, including the valid lines above
  // it.
  http::testing::write_file(repo + "/config", "[core]\n\tbare = true\n[broken\n");
  Status<IoError> configured = configure_repo(root, repo);
  ASSERT_FALSE(configured);
  // Only the start and end are compared; what stands between them is git's own message, whose
  // wording is not the node's to fix.
  EXPECT_TRUE(configured.error().text().starts_with("git cannot read " + repo + "/config: "))
      << configured.error().text();
  EXPECT_TRUE(configured.error().text().ends_with("; mend or restore that file, then start the node again"));
  // The unreadable file must be left exactly as found, so that a person can still mend it.
  EXPECT_EQ(http::testing::read_file(repo + "/config"), "[core]\n\tbare = true\n[broken\n");
}

TEST_F(RepoRootTest, ConfigurationNeverReachesARepositoryAboveTheRoot) {
  // The root lies inside another repository; a directory that looks bare but
  // is no repository must fail, not configure the enclosing one.
  git_ok("", {"init", "-q", root});
  fs::create_directories(path("repos/team/broken.git/objects"));
  // With an invalid HEAD git does not take the directory for a repository, and its usual search
  // would go on upwards to the one enclosing the root.
  http::testing::write_file(path("repos/team/broken.git/HEAD"), "not a ref\n");
  EXPECT_FALSE(prepare_served_repo(path("repos"), "team/broken.git"));
  // A non-zero exit means the key is unset in the enclosing repository. git_in is used because
  // that failure is the wanted outcome.
  EXPECT_NE(git_in(root, {"config", "--get", "http.receivepack"}).status, 0);
}

TEST_F(RepoRootTest, CreateBareRepoReportsAnExistingRepository) {
  ASSERT_TRUE(create_bare_repo(root, "team/site.git"));
  Status<IoError> again = create_bare_repo(root, "team/site.git");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoError::Kind::AlreadyExists);
  // The error carries the name relative to the root, not the full path.
  EXPECT_EQ(again.error().text(), "team/site.git");
  // Start-up then prepares it instead.
  EXPECT_TRUE(prepare_served_repo(root, "team/site.git"));
}

TEST_F(RepoRootTest, ScanListsRepositoriesSortedAndSkipsWhatIsNotOne) {
  // Created out of order, so a sorted result cannot come from creation order.
  for (const char* name : {"b/x.git", "a/y.git", "a/x.git", "site.git", "team/sub/site.git"}) {
    ASSERT_TRUE(create_bare_repo(root, name));
  }
  // `plain.git` itself has no HEAD and is treated as an ordinary directory despite its suffix,
  // while `inner.git` is listed on the strength of its HEAD file alone.
  fs::create_directories(path("team/plain.git/inner.git"));  // no HEAD: entered
  http::testing::write_file(path("team/plain.git/inner.git/HEAD"), "ref: refs/heads/main\n");
  fs::create_directories(path(".orvel/checkouts/z.git"));
  http::testing::write_file(path(".orvel/checkouts/z.git/HEAD"), "x\n");
  fs::create_directories(path("team/.cache/w.git"));
  http::testing::write_file(path("team/.cache/w.git/HEAD"), "x\n");
  // Following either link would list `a/x.git` a second time under another name.
  fs::create_directory_symlink(path("a/x.git"), path("link.git"));
  fs::create_directory_symlink(path("a"), path("linkdir"));

  Result<RepoScan, std::string> scan = scan_repos(root);
  ASSERT_TRUE(scan);
  const std::vector<std::string> expected = {"a/x.git", "a/y.git", "b/x.git", "site.git", "team/plain.git/inner.git",
                                             "team/sub/site.git"};
  EXPECT_EQ(scan->repos, expected);
  // Dot directories and links are left out silently; `skipped` is kept for directories that could
  // not be read.
  EXPECT_TRUE(scan->skipped.empty());
}

// Runs `scan` where a directory of mode 0 cannot be read: in a child
// process as the user nobody when the test runs as root, else right here.
// Gives the scan's repositories and skipped texts, one per line.
std::string scan_without_privilege(const std::string& root) {
  auto render = [](const Result<RepoScan, std::string>& scan) {
    if (!scan) return "error: " + scan.error() + "\n";
    std::string out;
    for (const std::string& r : scan->repos) out += "repo " + r + "\n";
    for (const std::string& s : scan->skipped) out += "skipped " + s + "\n";
    return out;
  };
  // Root reads a directory whatever its mode, so only a run as root needs the child process.
  if (::geteuid() != 0) return render(scan_repos(root));
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The scan's result cannot cross back from the child as an object, so it is rendered there and
  // sent as text through the pipe. The child leaves by _exit, which keeps it out of the parent's
  // test run and exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. If either call fails nothing is written, and the caller's comparison fails on empty
    // text.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = render(scan_repos(root));
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waiting comes after reading to the end: a child with more output than the pipe holds would
  // block in its write, and a parent already waiting would never drain it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(RepoRootTest, AnUnreadableDirectoryIsSkippedAndReported) {
  ASSERT_TRUE(create_bare_repo(root, "a/x.git"));
  fs::create_directories(path("locked/inner.git"));
  // Everything readable by anyone but the one locked directory.
  for (const auto& e : fs::recursive_directory_iterator(root)) ::chmod(e.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  ::chmod(path("locked").c_str(), 0);
  // The scan must run while `locked` has mode 0. The mode is put back before the comparison, so
  // the directory can be entered again whatever the outcome.
  const std::string seen = scan_without_privilege(root);
  ::chmod(path("locked").c_str(), 0755);
  EXPECT_EQ(seen, "repo a/x.git\nskipped read \"" + path("locked") + "\": Permission denied (os error 13)\n");
}

// An unreadable directory below the root is only reported as skipped, but an unreadable root is an
// error, so that it cannot pass for a root without repositories. Adoption passes the scan's text
// on behind its own prefix.
TEST_F(RepoRootTest, AnUnreadableRootFailsTheScan) {
  Result<RepoScan, std::string> scan = scan_repos(path("missing"));
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), "read \"" + path("missing") + "\": No such file or directory (os error 2)");
  Result<Adoption, IoError> adopted = adopt_repositories(path("missing"));
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().text(), "cannot list repositories under the root: " + scan.error());
}

TEST_F(RepoRootTest, AdoptionConfiguresEveryRepositoryAndStopsAtANonBareOne) {
  git_ok("", {"init", "-q", "--bare", path("team/old.git")});  // made outside the node
  git_ok("", {"init", "-q", "--bare", path("other/new.git")});
  Result<Adoption, IoError> adopted = adopt_repositories(root);
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(adopted->adopted, 2u);
  EXPECT_EQ(config("team/old.git", "http.receivepack"), "true");
  EXPECT_EQ(mode_of(path("other/new.git/hooks/pre-receive")), 0755u);

  // A HEAD file is enough for the scan to list it, but without objects and refs git does not
  // accept it as a repository. Adoption then fails as a whole, naming it, rather than passing over
  // it.
  fs::create_directories(path("team/fake.git"));
  http::testing::write_file(path("team/fake.git/HEAD"), "ref: refs/heads/main\n");
  adopted = adopt_repositories(root);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().text(), "team/fake.git: not a bare git repository");
}

TEST_F(RepoRootTest, ListingIsNarrowedByGrants) {
  for (const char* name : {"team/site.git", "team/other.git"}) ASSERT_TRUE(create_bare_repo(root, name));
  // A null grant table means no narrowing, whoever asks, and the reply says so with `narrowed`
  // false.
  ApiReply whole = list_repos(root, nullptr, "anon");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, R"({"format_version":1,"narrowed":false,"repos":["team/other.git","team/site.git"]})");

  // The grant names `team/site` without the suffix and still matches `team/site.git`; `*` covers
  // both repositories.
  Result<AclTable, std::string> acl = parse_acl_text("alice team/site read\nbob * read\n");
  ASSERT_TRUE(acl);
  const GrantTable grants = build_grant_table(*acl, 0);
  EXPECT_EQ(list_repos(root, &grants, "alice").body,
            R"({"format_version":1,"narrowed":true,"repos":["team/site.git"]})");
  EXPECT_EQ(list_repos(root, &grants, "bob").body,
            R"({"format_version":1,"narrowed":true,"repos":["team/other.git","team/site.git"]})");
  // A user without grants gets an empty list marked as narrowed, not an error.
  EXPECT_EQ(list_repos(root, &grants, "eve").body, R"({"format_version":1,"narrowed":true,"repos":[]})");

  ApiReply failed = list_repos(path("missing"), nullptr, "anon");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json_of(failed)["error"], "read \"" + path("missing") + "\": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

// POST /api/repo takes only names a route can open: bounded pieces of the
// repository-name characters, never a repository inside another.
TEST_F(RepoRootTest, CreateRepoRefusesNamesNoRouteCouldOpen) {
  ASSERT_EQ(create_repo(root, R"({"name":"team/site.git"})").status, 201);
  struct Case {
    // A std::string rather than a C string, because some names are built at run time from
    // `long_piece`.
    std::string name;
    uint16_t status;
    std::string error;
    std::string next;  // empty: not compared
  };
  // Parentheses matter here: braces would make a string of two characters instead of 300 letters.
  // 300 is well over the limit of 100 bytes per piece, which is tested on the last piece and on
  // the owner piece.
  const std::string long_piece(300, 'a');
  const Case cases[] = {
      {"team/" + long_piece + ".git", 400, "that is not a legal repository name",
       "use `owner/repo.git`: each piece of a repository name is at most 100 bytes"},
      {long_piece + "/site.git", 400, "that is not a legal repository name",
       "use `owner/repo.git`: each piece of a repository name is at most 100 bytes"},
      {"team/my site.git", 400, "that is not a legal repository name",
       "use `owner/repo.git`: a repository name holds only ASCII letters, digits, `-`, `.`, `_` and `/`"},
      {"team/caf\u00e9.git", 400, "that is not a legal repository name", ""},
      {"team/a\"b.git", 400, "that is not a legal repository name", ""},
      {"team/site.git/objects.git", 400, "that is not a legal repository name",
       "use `owner/repo.git`: a repository never lies inside another: only the last piece ends in `.git`"},
      {"team.git", 201, "", ""},
      {"team.git/sub/x.git", 400, "that is not a legal repository name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by the JSON library so that the quote in `a"b.git` is escaped and reaches create_repo
    // as part of the name rather than breaking the body.
    ApiReply reply = create_repo(root, nlohmann::json{{"name", c.name}}.dump());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 201) continue;
    EXPECT_EQ(json_of(reply)["error"], c.error);
    if (!c.next.empty()) {
      EXPECT_EQ(json_of(reply)["next"], c.next);
    }
    std::error_code ec;  // a 300-byte piece is too long a file name to ask about
    EXPECT_FALSE(fs::exists(path(c.name), ec));
  }
  // A repository made by hand whose name the rules would refuse still holds
  // its directory: nothing is created inside it.
  ASSERT_EQ(git_in("", {"init", "-q", "--bare", path("hand/made")}).status, 0);
  // This name passes the spelling rules, as only its last piece ends in `.git`, so the refusal has
  // to come from finding a repository at `hand/made` on disk.
  ApiReply inside = create_repo(root, R"({"name":"hand/made/x.git"})");
  EXPECT_EQ(inside.status, 400) << inside.body;
  EXPECT_EQ(json_of(inside)["error"], "that name lies inside the repository hand/made");
  EXPECT_FALSE(fs::exists(path("hand/made/x.git")));
  // A name that would contain a repository exists already as a directory.
  EXPECT_EQ(create_repo(root, R"({"name":"team.git"})").status, 409);
}

}  // namespace
}  // namespace orvel::testing
