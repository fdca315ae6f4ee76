#include "node/repos/repo_setup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "common/closed_mode.h"
#include "common/file_system.h"
#include "common/git_names.h"
#include "common/json_text.h"
#include "common/stop_deferral.h"
#include "node/repos/git_child.h"
#include "node/repos/git_file_read.h"
#include "node/repos/pack_upkeep.h"
#include "node/repos/pre_receive_hook.h"
#include "node/repos/push_quarantine.h"
#include "node/repos/repo_names.h"
#include "node/repos/repo_scan.h"
#include "oplog/content_hash.h"

namespace orvel {
namespace {

constexpr std::string_view kBodyNext = R"(POST {"name": "owner/repo.git"})";

Result<std::string, IoError> fresh_seed() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    got += static_cast<size_t>(n);
  }
  return digest_text(blake3_content_hash(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
}

std::string canonical_or_given(const std::string& root) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf)) return buf;
  return root;
}

// git's standard error, trimmed, for a message that names what failed.
std::string git_said(const GitRun& run) {
  std::string said = run.err;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (said.empty()) return run.exit_code < 0 ? "git ended by a signal" : "git exited with " + std::to_string(run.exit_code);
  return said;
}

// The repository's own settings (its `config` file, includes not followed):
// every value of every key, keys as git prints them (section and name in
// lower case), in the file's order.
Result<std::map<std::string, std::vector<std::string>>, IoError> read_own_settings(const std::string& repo_path) {
  Result<GitRun, IoError> run =
      run_git_child(git_in_repository(repo_path, {"config", "--local", "--null", "--list"}, ChildStream::Capture,
                                      ChildStream::Capture));
  if (!run) return Err(std::move(run.error()));
  if (run->exit_code != 0) {
    return Err(IoError::custom(IoError::Kind::InvalidData,
                               "git cannot read " + repo_path + "/config: " + git_said(*run) +
                                   "; mend or restore that file, then start the node again"));
  }
  std::map<std::string, std::vector<std::string>> settings;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "key\nvalue", or "key" alone for a key written without a value.
    const size_t newline = entry.find('\n');
    settings[std::string(entry.substr(0, newline))].push_back(
        newline == std::string_view::npos ? std::string() : std::string(entry.substr(newline + 1)));
  }
  return settings;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool file_at(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool later_or_same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

bool earlier(const struct timespec& a, const struct timespec& b) { return !later_or_same(a, b); }

Status<IoError> sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(IoError::from_errno(errno));
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!synced) return Err(IoError::from_errno(err));
  return Ok{};
}

// The mark of a configuration write under way: written, with this process's
// id, and made durable before the first `git config` of a run that writes,
// removed once every git of the run has ended by itself.
Status<IoError> mark_config_write(const std::string& repo_path) {
  const std::string mark = repo_path + "/" + kConfigWriteMark;
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(IoError::from_errno(errno));
  Status<IoError> written = write_all(real_file_system(), fd, std::to_string(::getpid()));
  if (written && ::fsync(fd) != 0) written = Err(IoError::from_errno(errno));
  if (::close(fd) != 0 && written) written = Err(IoError::from_errno(errno));
  if (written) written = sync_directory(repo_path);
  if (!written) ::unlink(mark.c_str());
  return written;
}

// A config.lock the repository holds before a write: settled when it is
// provably what a stopped configuration write of an earlier node left, else
// the refusal that names it.
Status<IoError> settle_config_lock(const std::string& root, const std::string& repo_path,
                                   std::vector<std::string>* settled) {
  const std::string lock = repo_path + "/config.lock";
  const std::string mark = repo_path + "/" + kConfigWriteMark;
  struct stat lock_st {}, mark_st {}, writer_st {};
  const bool locked = file_at(lock, lock_st);
  const bool marked = file_at(mark, mark_st);
  if (!locked) {
    // The stopped write finished, or never began: nothing of it is left.
    if (marked) ::unlink(mark.c_str());
    return Ok{};
  }
  bool earlier_node = false;
  if (marked) {
    Result<std::optional<std::string>, std::string> text = read_git_file(mark);
    earlier_node = text && *text && **text != std::to_string(::getpid());
  }
  // Ours only when every one of these holds: a node's configuration write
  // was under way here (the mark) and that node is not this one, which
  // holds the root's writer lock, so no other runs; the lock was made after
  // the mark (a lock made before it is one that write met); it was made
  // before this node took the root (git holds config.lock only for the
  // moments of one rewrite, so a lock older than this node is no running
  // git's); and no git runs in the repository now.
  if (earlier_node && S_ISREG(lock_st.st_mode) && later_or_same(lock_st.st_mtim, mark_st.st_mtim) &&
      file_at(root + "/.orvel/wdlock", writer_st) && earlier(lock_st.st_mtim, writer_st.st_mtim) &&
      !git_runs_in(repo_path)) {
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
      return Err(IoError::custom(IoError::Kind::Other,
                                 "cannot remove " + lock + ", left by a configuration write of an earlier start: " +
                                     std::strerror(errno) + "; remove it, then start the node again"));
    }
    ::unlink(mark.c_str());
    if (settled) settled->push_back(lock);
    return Ok{};
  }
  return Err(IoError::custom(IoError::Kind::AlreadyExists,
                             lock + " exists: a git is changing this repository's configuration, or one was stopped "
                                    "while it did; once no git runs in " +
                                 repo_path + ", remove " + lock + " and start the node again"));
}

// hooks/pre-receive, whole, mode 0755, through a temporary sibling; nothing
// is written when the hook is already that. Temporaries an earlier writer
// stopped before its rename left are removed first.
Status<IoError> write_hook(const std::string& repo_path) {
  const std::string hooks = repo_path + "/hooks";
  if (::mkdir(hooks.c_str(), 0755) != 0 && errno != EEXIST) return Err(IoError::from_errno(errno));
  const std::string target = hooks + "/pre-receive";
  const std::string own_temp = ".pre-receive.tmp-" + std::to_string(::getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(hooks, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".pre-receive.tmp-") && name != own_temp) ::unlink(it->path().c_str());
  }
  struct stat st {};
  if (file_at(target, st) && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0755) {
    Result<std::optional<std::string>, std::string> now = read_git_file(target);
    if (now && *now && **now == pre_receive_hook_script()) return Ok{};
  }
  const std::string temp = hooks + "/" + own_temp;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Err(IoError::from_errno(errno));
  Status<IoError> written = write_all(real_file_system(), fd, pre_receive_hook_script());
  if (written && ::fchmod(fd, 0755) != 0) written = Err(IoError::from_errno(errno));
  if (::close(fd) != 0 && written) written = Err(IoError::from_errno(errno));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = Err(IoError::from_errno(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Status<IoError> configure_repo(const std::string& root, const std::string& repo_path,
                               std::vector<std::string>* settled) {
  // Closed to every other user: git over HTTP and ssh runs as the node's own.
  if (Status<IoError> closed = close_to_others(repo_path); !closed) {
    return Err(IoError::custom(closed.error().kind, "cannot close " + repo_path + " to other users: " +
                                                        closed.error().text() +
                                                        "; give the node's user ownership of it, then start the "
                                                        "node again"));
  }
  // A lock a stopped write of an earlier node left is settled even when
  // nothing is to be written, so that no later git meets it; a lock not
  // provably that refuses the start only when the start must write.
  if (exists(repo_path + "/" + kConfigWriteMark)) {
    Status<IoError> early = settle_config_lock(root, repo_path, settled);
    (void)early;
  }
  Result<std::map<std::string, std::vector<std::string>>, IoError> own = read_own_settings(repo_path);
  if (!own) return Err(std::move(own.error()));
  const std::string signers = canonical_or_given(root) + "/.orvel/allowed_signers";
  const std::pair<const char*, std::string> settings[] = {
      {"http.receivepack", "true"},
      // By its absolute path: git takes a relative one from the directory it
      // runs in, which in a worktree of this repository (the queue's) is the
      // top of the checked-out tree, so the tree's own hooks/ would run.
      {"core.hooksPath", canonical_or_given(repo_path) + "/hooks"},
      {"gpg.format", "ssh"},
      {"gpg.ssh.allowedSignersFile", signers},
      {"uploadpack.allowFilter", "true"},
      {"uploadpack.allowAnySHA1InWant", "true"},
      // History walks read the commit-graph the node keeps (commit_graph_keeper.h),
      // and git's own gc keeps it too, whatever the user's global settings say.
      {"core.commitGraph", "true"},
      {"gc.writeCommitGraph", "true"},
  };
  // Only what does not hold yet is written: a setting holds when the file
  // gives its key that one value. The seed is made once and never replaced.
  std::vector<std::pair<std::string, std::string>> writes;
  if (!own->contains("receive.certnonceseed")) {
    Result<std::string, IoError> seed = fresh_seed();
    if (!seed) return Err(std::move(seed.error()));
    writes.emplace_back("receive.certNonceSeed", *seed);
  }
  for (const auto& [key, value] : settings) {
    auto found = own->find(lower(key));
    if (found == own->end() || found->second != std::vector<std::string>{value}) writes.emplace_back(key, value);
  }
  if (!writes.empty()) {
    if (exists(repo_path + "/config.lock")) {
      if (Status<IoError> s = settle_config_lock(root, repo_path, settled); !s) return s;
    }
    if (Status<IoError> marked = mark_config_write(repo_path); !marked) {
      return Err(IoError::custom(marked.error().kind, "cannot write " + repo_path + "/" + kConfigWriteMark + ": " +
                                                          marked.error().text() +
                                                          "; free or mend that storage, then start the node again"));
    }
    // Every git of the run ended by itself (a git that ends, even failing,
    // removes its lock): the mark goes. A git ended by a signal may have left
    // config.lock, and the mark stays for the next start to settle it.
    bool ended_by_itself = true;
    Status<IoError> outcome = Ok{};
    for (const auto& [key, value] : writes) {
      if (stop_deferred()) {
        outcome = Err(IoError::custom(IoError::Kind::Interrupted, "stopped while configuring " + repo_path));
        break;
      }
      Result<GitRun, IoError> run = run_git_child(git_in_repository(
          repo_path, {"config", "--replace-all", key, value}, ChildStream::Discard, ChildStream::Capture));
      if (!run) {
        outcome = Err(std::move(run.error()));
        break;
      }
      if (run->exit_code < 0) ended_by_itself = false;
      if (run->exit_code != 0) {
        outcome = Err(IoError::custom(IoError::Kind::Other,
                                      "git config could not set " + key + " in " + repo_path + "/config: " +
                                          git_said(*run) + "; mend that file, then start the node again"));
        break;
      }
    }
    if (ended_by_itself) ::unlink((repo_path + "/" + kConfigWriteMark).c_str());
    if (!outcome) return outcome;
  }
  if (Status<IoError> hook = write_hook(repo_path); !hook) {
    return Err(IoError::custom(hook.error().kind, "cannot write " + repo_path + "/hooks/pre-receive: " +
                                                      hook.error().text() +
                                                      "; free or mend that storage, then start the node again"));
  }
  return Ok{};
}

std::optional<std::string> enclosing_repository(const std::string& root, std::string_view name) {
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    const std::string prefix(name.substr(0, slash));
    struct stat st {};
    const std::string dir = root + "/" + prefix;
    if (::stat((dir + "/objects").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        ::stat((dir + "/HEAD").c_str(), &st) == 0) {
      return prefix;
    }
  }
  return std::nullopt;
}

Result<std::string, IoError> init_bare_repo(const std::string& root, std::string_view name) {
  Result<std::string, IoError> path = validate_repo_name(root, name);
  if (!path) return path;
  if (exists(*path)) return Err(IoError::custom(IoError::Kind::AlreadyExists, std::string(name)));
  // A repository inside another would be served as one and stored as the
  // other's files (team/site.git/objects.git is a directory of objects).
  if (std::optional<std::string> outer = enclosing_repository(root, name)) {
    return Err(IoError::custom(IoError::Kind::InvalidInput, "inside the repository " + *outer));
  }
  GitCommand init;
  init.args = {"init", "--bare", "-q", "--", *path};
  init.in = ChildStream::Inherit;
  init.out = ChildStream::Inherit;
  init.err = ChildStream::Inherit;
  Result<GitRun, IoError> run = run_git_child(init);
  if (!run) return Err(std::move(run.error()));
  if (run->exit_code != 0) return Err(IoError::custom(IoError::Kind::Other, "git init failed"));
  if (Status<IoError> s = configure_repo(root, *path); !s) return Err(std::move(s.error()));
  return path;
}

Status<IoError> create_bare_repo(const std::string& root, std::string_view name) {
  Result<std::string, IoError> path = init_bare_repo(root, name);
  if (!path) return Err(std::move(path.error()));
  return Ok{};
}

Status<IoError> prepare_served_repo(const std::string& root, std::string_view name, std::vector<std::string>* settled) {
  Result<std::string, IoError> path = validate_repo_name(root, name);
  if (!path) return Err(std::move(path.error()));
  struct stat st {};
  if (::stat((*path + "/objects").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Err(IoError::custom(IoError::Kind::NotFound, std::string(name) + ": not a bare git repository"));
  }
  return configure_repo(root, *path, settled);
}

Result<Adoption, IoError> adopt_repositories(const std::string& root) {
  Result<RepoScan, std::string> scan = scan_repos(root);
  if (!scan) {
    return Err(IoError::custom(IoError::Kind::InvalidInput, "cannot list repositories under the root: " + scan.error()));
  }
  Adoption adoption{scan->repos.size(), std::move(scan->skipped), {}, {}, {}, scan->repos};
  for (const std::string& name : scan->repos) {
    // A stop asked for meanwhile ends adoption between repositories.
    if (stop_deferred()) return Err(IoError::custom(IoError::Kind::Interrupted, "stopped while adopting " + name));
    if (Status<IoError> s = prepare_served_repo(root, name, &adoption.config_locks_removed); !s) {
      return Err(std::move(s.error()));
    }
    for (const std::string& removed : remove_abandoned_quarantines(root + "/" + name)) {
      adoption.quarantines_removed.push_back(name + "/" + removed);
    }
    for (const std::string& removed : remove_upkeep_leftovers(root + "/" + name)) {
      adoption.upkeep_leftovers_removed.push_back(name + "/" + removed);
    }
  }
  return adoption;
}

ApiReply repo_error_reply(uint16_t status, std::string_view error, std::string_view next) {
  nlohmann::json body = {{"error", std::string(error)}, {"next", std::string(next)}};
  return ApiReply{status, json_text(body)};
}

ApiReply create_repo(const std::string& root, std::string_view body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return repo_error_reply(400, "the request body is not JSON", kBodyNext);
  if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) {
    return repo_error_reply(400, "no `name` in the request", kBodyNext);
  }
  const std::string name = parsed["name"].get<std::string>();
  if (name.size() < 4 || !name.ends_with(".git")) {
    return repo_error_reply(400, "a repository name must end in `.git`", "name it `owner/repo.git`");
  }
  // The node's one set of repository-name rules, which the routes that open
  // a repository apply too: a name they could not open is never created.
  if (std::optional<std::string_view> fault = repo_name_fault(name)) {
    return repo_error_reply(400, "that is not a legal repository name", "use `owner/repo.git`: " + std::string(*fault));
  }
  Result<std::string, IoError> created = init_bare_repo(root, name);
  if (created) {
    nlohmann::json reply = {{"created", true}, {"format_version", 1}, {"name", name}};
    return ApiReply{201, json_text(reply)};
  }
  const IoError& e = created.error();
  if (e.kind == IoError::Kind::AlreadyExists) {
    return repo_error_reply(409, "that repository already exists", "clone it, or choose another name");
  }
  if (e.kind == IoError::Kind::InvalidInput && e.message.starts_with("inside the repository ")) {
    return repo_error_reply(400, "that name lies " + e.message, "choose a name outside every existing repository");
  }
  if (e.kind == IoError::Kind::InvalidInput && e.message == "bad repo name") {
    return repo_error_reply(400, "that is not a legal repository name",
                            "use `owner/repo.git`, without `..`, `@` or `*`");
  }
  return api_error(500, "could not create the repository: " + e.text());
}

}  // namespace orvel
