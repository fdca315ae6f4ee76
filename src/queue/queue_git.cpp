/*
 * Builds git command lines and runs them as child processes with limits on time and output. The
 * public runners assemble an argument list, through tree_git_command except for the clone, and
 * hand it to run_git, which collects the output, or to run_git_bounded with the caller's own sink.
 * run_git_bounded sets the environment and turns the way the child ended into Ok or an error text.
 * Calls share no state but the repository on disk, so clone_for_job must complete its clone before
 * the checkout can run there.
 */
#include "queue/queue_git.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "common/tree_git.h"
#include "common/utf8.h"

namespace orvel {

namespace {

std::string absolute_path(const std::string& directory) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(directory, ec);
  if (ec) return directory;
  return p.lexically_normal().string();
}

// The git command of an argument list: the first argument after git's own
// options and the repository's ("-c" takes a value).
std::string command_of(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-c") {
      // The value after "-c" has to be passed over too: "user.name=orvel-queue" does not start
      // with "-" and would be taken for the command.
      ++i;
      continue;
    }
    if (!argv[i].starts_with("-")) return argv[i];
  }
  return "git";
}

// Runs git bounded; `sink` takes standard output. A run the sink stopped is
// a success.
Status<std::string> run_git_bounded(const std::string& directory, const std::vector<std::string>& argv,
                                    const OutputSink& sink, const EnvList& extra = {}) {
  EnvList env = queue_git_environment();
  env.insert(env.end(), extra.begin(), extra.end());
  Result<BoundedRun, IoError> run = run_bounded(argv, env, directory, kQueueGitTimeLimit, sink, kQueueGitErrorCap);
  if (!run) return Err("spawn git: " + run.error().text());
  if (run->timed_out)
    return Err("git " + command_of(argv) + " did not end within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kQueueGitTimeLimit).count()) + " s");
  // Tested before the exit status, since a git that was cut short need not have exited with zero.
  if (run->stopped) return Ok{};
  if (run->exited_zero()) return Ok{};
  std::string said(trim_unicode_white_space(utf8_lossy(run->err)));
  if (!said.empty()) return Err(std::move(said));
  if (WIFSIGNALED(run->wait_status))
    return Err("git " + command_of(argv) + " ended by signal " + std::to_string(WTERMSIG(run->wait_status)));
  return Err("git " + command_of(argv) + " failed with exit status " + std::to_string(WEXITSTATUS(run->wait_status)));
}

Result<std::string, std::string> run_git(const std::string& directory, std::vector<std::string> argv,
                                         const EnvList& extra = {}) {
  std::string out;
  bool over = false;
  Status<std::string> ran = run_git_bounded(
      directory, argv,
      [&](std::string_view piece) {
        // A piece that would pass the cap is left out whole, while reaching the cap exactly is
        // allowed: with 16777210 bytes held, 6 more are kept and 7 end the run.
        if (out.size() + piece.size() > kQueueGitOutputCap) {
          over = true;
          return false;
        }
        out.append(piece);
        return true;
      },
      extra);
  if (!ran) return Err(std::move(ran.error()));
  // run_git_bounded reports a run stopped by its sink as a success, so without this test the
  // truncated text would be returned as complete output.
  if (over) return Err("git " + command_of(argv) + " wrote more than " + std::to_string(kQueueGitOutputCap) + " bytes");
  // Converted only once all pieces are joined, as a piece may end in the middle of a multi-byte
  // character.
  return utf8_lossy(out);
}

// git, the repository at `directory`, and no hook.
std::vector<std::string> tree_git_command(const std::string& directory) {
  std::vector<std::string> argv{"git"};
  for (std::string& a : repository_arguments(directory)) argv.push_back(std::move(a));
  argv.insert(argv.end(), kTreeGitArguments.begin(), kTreeGitArguments.end());
  return argv;
}

}  // namespace

EnvList queue_git_environment() {
  EnvList out;
  for (std::string& e : process_environment())
    if (e.rfind("GIT_", 0) != 0) out.push_back(std::move(e));
  // Added after the prefix test above, which would drop these names too.
  out.push_back("GIT_TERMINAL_PROMPT=0");
  for (const auto& [name, value] : kTreeGitEnvironment) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

std::vector<std::string> repository_arguments(const std::string& directory) {
  std::string dir = absolute_path(directory);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  std::string dot_git = dir + "/.git";
  // stat succeeds for a file as well as a directory: in a linked worktree ".git" is a file naming
  // the real git directory.
  if (::stat(dot_git.c_str(), &st) == 0) return {"--git-dir=" + dot_git, "--work-tree=" + dir};
  return {"--git-dir=" + dir};
}

Result<std::string, std::string> run_queue_git(const std::string& directory, const std::vector<std::string>& args) {
  return run_queue_git(directory, args, {});
}

Result<std::string, std::string> run_queue_git(const std::string& directory, const std::vector<std::string>& args,
                                               const EnvList& extra) {
  std::vector<std::string> argv = tree_git_command(directory);
  argv.insert(argv.end(), {"-c", std::string("user.name=") + kQueueCommitterName, "-c",
                           std::string("user.email=") + kQueueCommitterEmail, "-c", "commit.gpgsign=false"});
  argv.insert(argv.end(), args.begin(), args.end());
  return run_git(directory, std::move(argv), extra);
}

Result<Ok, std::string> stream_queue_git(const std::string& directory, const std::vector<std::string>& args,
                                         const OutputSink& sink) {
  std::vector<std::string> argv = tree_git_command(directory);
  argv.insert(argv.end(), {"-c", std::string("user.name=") + kQueueCommitterName, "-c",
                           std::string("user.email=") + kQueueCommitterEmail, "-c", "commit.gpgsign=false"});
  argv.insert(argv.end(), args.begin(), args.end());
  // Bypasses run_git, so the sink gets raw bytes: no output cap applies and invalid UTF-8 is not
  // replaced.
  Status<std::string> ran = run_git_bounded(directory, argv, sink);
  if (!ran) return Err(std::move(ran.error()));
  return Ok{};
}

std::vector<std::string> filters_off_arguments(const std::string& directory) {
  // Lines "filter.<name>.<key> <value>"; the name may hold dots, the key not.
  Result<std::string, std::string> listed =
      run_plain_git(directory, {"config", "--get-regexp", "^filter\\..*\\.(clean|smudge|process|required)$"});
  std::vector<std::string> out;
  // git config exits with a failure when no key matches, so a repository without filters also ends
  // here.
  if (!listed) return out;
  std::vector<std::string> names;
  std::string_view text = *listed;
  while (!text.empty()) {
    const size_t nl = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(std::min(nl + 1, text.size()));
    line = line.substr(0, line.find(' '));
    // In "filter.lfs.clean" the last dot is at 10, so the name is the 3 characters from 7, "lfs";
    // "filter.a.b.smudge" gives "a.b". A last dot at 6 or 7 leaves no name or an empty one, and
    // the line is skipped.
    const size_t dot = line.rfind('.');
    if (!line.starts_with("filter.") || dot == std::string_view::npos || dot <= 7) continue;
    std::string name(line.substr(7, dot - 7));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  // required=false has to go with the empty commands, because git treats a required filter that
  // has no command as an error.
  for (const std::string& name : names)
    for (const char* setting : {".clean=", ".smudge=", ".process=", ".required=false"})
      out.insert(out.end(), {"-c", "filter." + name + setting});
  return out;
}

Result<Ok, std::string> clone_for_job(const std::string& repository, const std::string& checkout,
                                      const std::string& revision, const std::vector<std::string>& config) {
  // clone names its repositories itself: no --git-dir, which it would take
  // as the place of the new one.
  std::vector<std::string> clone{"git"};
  clone.insert(clone.end(), kTreeGitArguments.begin(), kTreeGitArguments.end());
  // The paths are made absolute because git runs inside `checkout`, where a relative one would
  // mean another place.
  clone.insert(clone.end(), {"clone", "--local", "--no-checkout", "--quiet", "--template=", "--",
                             absolute_path(repository), absolute_path(checkout)});
  // A file of the repository's objects directory that git replaces
  // meanwhile (info/packs, a commit-graph, a pack a gc drops) fails the copy
  // of that file: the checkout, which no job has seen yet, is emptied and the
  // clone made again.
  Result<std::string, std::string> cloned = Err(std::string());
  for (int attempt = 0; attempt < 3; ++attempt) {
    cloned = run_git(checkout, clone);
    if (cloned) break;
    std::error_code ec;
    // Only the contents go: the directory is the working directory of the next attempt, and clone
    // accepts an existing directory only when it is empty.
    for (const auto& entry : std::filesystem::directory_iterator(checkout, ec))
      std::filesystem::remove_all(entry.path(), ec);
  }
  if (!cloned) return Err(std::move(cloned.error()));
  std::vector<std::string> args = config;
  // The closing "--" makes git read `revision` as a revision and not as a path.
  args.insert(args.end(), {"checkout", "--detach", "--quiet", revision, "--"});
  Result<std::string, std::string> checked = run_plain_git(checkout, args);
  if (!checked) return Err(std::move(checked.error()));
  return Ok{};
}

Result<std::string, std::string> run_plain_git(const std::string& directory, const std::vector<std::string>& args) {
  std::vector<std::string> argv = tree_git_command(directory);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_git(directory, std::move(argv));
}

}  // namespace orvel
