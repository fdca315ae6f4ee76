/*
 * Runs git as a child process with its output captured, and turns bundle listings into ref maps.
 * spawn_git does the process work and hands back the raw wait status with both streams;
 * run_export_git_reading reduces that to either standard output or one message built from standard
 * error, and run_export_git is the same call without an input descriptor. parse_bundle_heads feeds
 * a descriptor to git, has heads_of look for a ref listed twice, and builds the map only after
 * that, since the map alone would silently keep the last of the two.
 */
#include "node/portable/export_git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "common/io_error.h"
#include "common/spawn_attributes.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "node/portable/export_files.h"

extern char** environ;

namespace orvel {

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The node's environment with GIT_TERMINAL_PROMPT set to 0.
std::vector<std::string> git_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    // An inherited setting is dropped before the fixed one is appended, because with two entries
    // of one name it depends on the reader which one counts.
    if (entry.starts_with("GIT_TERMINAL_PROMPT=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

struct GitRun {
  // The raw waitpid value, not an exit code: decode it with WIFEXITED and WEXITSTATUS. On Linux an
  // exit code of 1 arrives here as 256.
  int status = 0;
  std::string out;
  std::string err;
};

Result<GitRun, IoError> spawn_git(const std::vector<std::string>& args, const std::string& cwd, int stdin_fd) {
  // Duplicating at 3 or above keeps the caller's input clear of 0, 1 and 2, which the child's dup2
  // actions fill. The duplicate shares its file offset with `stdin_fd`.
  UniqueFd null_in(stdin_fd >= 0 ? ::fcntl(stdin_fd, F_DUPFD_CLOEXEC, 3) : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return Err(IoError::from_errno(errno));
  Result<PipeEnds, IoError> out = make_pipe();
  if (!out) return Err(std::move(out.error()));
  Result<PipeEnds, IoError> err = make_pipe();
  if (!err) return Err(std::move(err.error()));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write_end.get(), 2);
  // The directory changes in the child alone, so the node's other threads keep theirs.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  SpawnAttributes attributes({SIGPIPE});

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.emplace_back("git");
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_text, so that vector must be complete before this loop
  // and stay unchanged until the spawn returns; envp depends on env_text in the same way.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = git_environment();
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return Err(IoError::from_errno(rc));
  null_in.reset();
  // The parent has to close its write ends, or the reads below would never see end of file and the
  // loop would not finish.
  out->write_end.reset();
  err->write_end.reset();

  GitRun run;
  std::optional<IoError> failure;
  UniqueFd* streams[2] = {&out->read_end, &err->read_end};
  std::string* sinks[2] = {&run.out, &run.err};
  // Both pipes are drained together: reading one to its end first could leave git blocked on the
  // other once that pipe is full.
  while (*streams[0] || *streams[1]) {
    pollfd fds[2];
    // Maps a stream to its place in `fds`, which holds open streams only. Once standard output has
    // ended, slot_of is {-1, 0} and standard error sits in slot 0.
    int slot_of[2] = {-1, -1};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!*streams[i]) continue;
      slot_of[i] = static_cast<int>(n);
      fds[n++] = pollfd{streams[i]->get(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      failure = IoError::from_errno(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error event leads to a read as well, which delivers what is left in the pipe,
      // then 0 at its end.
      if (slot_of[i] < 0 || !fds[slot_of[i]].revents) continue;
      char buf[65536];
      ssize_t r = ::read(streams[i]->get(), buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        streams[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!failure) failure = IoError::from_errno(errno);
        streams[i]->reset();
      }
    }
  }
  // After a failed poll these may still be open; closing them before the wait keeps git from
  // blocking on a full pipe that nobody reads.
  out->read_end.reset();
  err->read_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(IoError::from_errno(errno));
  }
  // Reported only now, after the child has been reaped, so a read failure leaves no zombie.
  if (failure) return Err(std::move(*failure));
  run.status = status;
  return run;
}

}  // namespace

Result<std::string, std::string> run_export_git(const std::vector<std::string>& args, const std::string& cwd) {
  return run_export_git_reading(args, cwd, -1, args);
}

Result<std::string, std::string> run_export_git_reading(const std::vector<std::string>& args, const std::string& cwd,
                                                        int stdin_fd, const std::vector<std::string>& shown_args) {
  Result<GitRun, IoError> run = spawn_git(args, cwd, stdin_fd);
  if (!run) return Err("spawn git: " + run.error().text());
  // Death by a signal counts as a failure too, with whatever git had written to standard error as
  // the text.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    std::string joined;
    for (const std::string& a : shown_args) {
      if (!joined.empty()) joined.push_back(' ');
      joined += a;
    }
    return Err("git " + joined + " in " + plain_path(cwd) + ": " + trim(utf8_lossy(run->err)));
  }
  return utf8_lossy(run->out);
}

namespace {

// Calls `each(object, name)` for every line "<object> <name>" of a bundle's
// `list-heads` output whose name starts with "refs/", in order; a CR before
// a line feed is not part of the name. Stops when `each` answers false.
template <typename Each>
void for_each_bundle_head(std::string_view listing, Each each) {
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? listing.substr(pos) : listing.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? listing.size() : nl + 1;
    // Without a line feed the CR stays: "1f refs/heads/a\r\n" names "refs/heads/a", but an
    // unterminated last line keeps its "\r" in the name.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view name = line.substr(space + 1);
    if (name.starts_with("refs/") && !each(line.substr(0, space), name)) return;
  }
}

}  // namespace

RefMap bundle_heads_of_listing(std::string_view listing) {
  RefMap heads;
  for_each_bundle_head(listing, [&](std::string_view object, std::string_view name) {
    heads.insert_or_assign(std::string(name), std::string(object));
    return true;
  });
  return heads;
}

std::optional<std::string> repeated_bundle_head(std::string_view listing) {
  // The views point into `listing`, which outlives this set, so names need no copies.
  std::set<std::string_view> seen;
  std::optional<std::string> twice;
  for_each_bundle_head(listing, [&](std::string_view, std::string_view name) {
    if (seen.insert(name).second) return true;
    twice = std::string(name);
    return false;
  });
  return twice;
}

namespace {

Result<RefMap, std::string> heads_of(Result<std::string, std::string> listing) {
  if (!listing) return Err(std::move(listing.error()));
  if (std::optional<std::string> twice = repeated_bundle_head(*listing))
    return Err("the bundle lists " + *twice + " twice, which git cannot restore");
  return bundle_heads_of_listing(*listing);
}

}  // namespace

Result<RefMap, std::string> parse_bundle_heads(int fd, const std::string& shown_path) {
  // git opens /dev/stdin anew, which on Linux reaches the very file behind the descriptor.
  return heads_of(run_export_git_reading({"bundle", "list-heads", "--", "/dev/stdin"}, ".", fd,
                                         {"bundle", "list-heads", "--", plain_path(shown_path)}));
}

uint64_t count_unlisted_refs(const RefMap& heads, const RefMap& log_refs) {
  uint64_t n = 0;
  // Compares names only; a ref both sides hold with different object ids is not counted.
  for (const auto& [name, oid] : heads)
    if (!log_refs.contains(name)) ++n;
  return n;
}

}  // namespace orvel
