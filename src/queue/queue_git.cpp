#include "queue/queue_git.h"

#include <sys/stat.h>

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

Result<std::string, std::string> run_git(const std::string& directory, std::vector<std::string> argv) {
  const EnvList env = queue_git_environment();
  Result<CapturedRun, IoError> run = run_captured(argv, env, directory);
  if (!run) return Err("spawn git: " + run.error().text());
  if (!run->exited_zero()) return Err(std::string(trim_unicode_white_space(utf8_lossy(run->err))));
  return utf8_lossy(run->out);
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
  out.push_back("GIT_TERMINAL_PROMPT=0");
  for (const auto& [name, value] : kTreeGitEnvironment) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

std::vector<std::string> repository_arguments(const std::string& directory) {
  std::string dir = absolute_path(directory);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  std::string dot_git = dir + "/.git";
  if (::stat(dot_git.c_str(), &st) == 0) return {"--git-dir=" + dot_git, "--work-tree=" + dir};
  return {"--git-dir=" + dir};
}

Result<std::string, std::string> run_queue_git(const std::string& directory, const std::vector<std::string>& args) {
  std::vector<std::string> argv = tree_git_command(directory);
  argv.insert(argv.end(), {"-c", std::string("user.name=") + kQueueCommitterName, "-c",
                           std::string("user.email=") + kQueueCommitterEmail, "-c", "commit.gpgsign=false"});
  argv.insert(argv.end(), args.begin(), args.end());
  return run_git(directory, std::move(argv));
}

Result<std::string, std::string> run_plain_git(const std::string& directory, const std::vector<std::string>& args) {
  std::vector<std::string> argv = tree_git_command(directory);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_git(directory, std::move(argv));
}

}  // namespace orvel
