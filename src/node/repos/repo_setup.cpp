#include "node/repos/repo_setup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/closed_mode.h"
#include "common/file_system.h"
#include "common/git_names.h"
#include "common/json_text.h"
#include "node/repos/git_child.h"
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

// One `git config` run in the repository; its streams are the node's own.
Status<IoError> git_config(const std::string& repo_path, std::vector<std::string> args, ChildStream out) {
  GitCommand command;
  command.args = {"config"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = repo_path;
  command.env = {{"GIT_DIR", "."}};  // this repository, never one git finds above it
  command.out = out;
  command.err = ChildStream::Inherit;
  Result<GitRun, IoError> run = run_git_child(command);
  if (!run) return Err(std::move(run.error()));
  if (run->exit_code != 0) return Err(IoError::custom(IoError::Kind::Other, "git config failed"));
  return Ok{};
}

// hooks/pre-receive, whole, mode 0755, through a temporary sibling.
Status<IoError> write_hook(const std::string& repo_path) {
  const std::string hooks = repo_path + "/hooks";
  if (::mkdir(hooks.c_str(), 0755) != 0 && errno != EEXIST) return Err(IoError::from_errno(errno));
  const std::string target = hooks + "/pre-receive";
  const std::string temp = hooks + "/.pre-receive.tmp-" + std::to_string(::getpid());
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

Status<IoError> configure_repo(const std::string& root, const std::string& repo_path) {
  // Closed to every other user: git over HTTP and ssh runs as the node's own.
  if (Status<IoError> closed = close_to_others(repo_path); !closed) return closed;
  GitCommand query;
  query.args = {"config", "--get", "receive.certNonceSeed"};
  query.cwd = repo_path;
  query.env = {{"GIT_DIR", "."}};
  query.out = ChildStream::Discard;
  query.err = ChildStream::Inherit;
  Result<GitRun, IoError> seeded = run_git_child(query);
  if (!seeded) return Err(std::move(seeded.error()));
  if (seeded->exit_code != 0) {
    Result<std::string, IoError> seed = fresh_seed();
    if (!seed) return Err(std::move(seed.error()));
    if (auto s = git_config(repo_path, {"receive.certNonceSeed", *seed}, ChildStream::Inherit); !s) return s;
  }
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
  for (const auto& [key, value] : settings) {
    if (auto s = git_config(repo_path, {key, value}, ChildStream::Inherit); !s) return s;
  }
  return write_hook(repo_path);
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

Status<IoError> prepare_served_repo(const std::string& root, std::string_view name) {
  Result<std::string, IoError> path = validate_repo_name(root, name);
  if (!path) return Err(std::move(path.error()));
  struct stat st {};
  if (::stat((*path + "/objects").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Err(IoError::custom(IoError::Kind::NotFound, std::string(name) + ": not a bare git repository"));
  }
  return configure_repo(root, *path);
}

Result<Adoption, IoError> adopt_repositories(const std::string& root) {
  Result<RepoScan, std::string> scan = scan_repos(root);
  if (!scan) {
    return Err(IoError::custom(IoError::Kind::InvalidInput, "cannot list repositories under the root: " + scan.error()));
  }
  Adoption adoption{scan->repos.size(), std::move(scan->skipped), {}, {}, scan->repos};
  for (const std::string& name : scan->repos) {
    if (Status<IoError> s = prepare_served_repo(root, name); !s) return Err(std::move(s.error()));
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
