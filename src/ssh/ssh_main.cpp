/*
 * Turns one forced-command login into a git process, or ends it with a line on standard error.
 * Control runs straight down ssh_main: arguments, options, client command, authorization,
 * environment, exec. Each step that fails goes through die and does not return, so the later steps
 * can dereference the results before them without another check. The environment is assembled from
 * scratch, and only two names are looked up in the inherited one.
 */
#include "ssh/ssh_main.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/io_error.h"
#include "common/utf8.h"
#include "node/access/acl.h"
#include "ssh/authorize_ssh_command.h"
#include "ssh/ssh_options.h"

extern char** environ;

namespace orvel::ssh {

namespace {

std::string_view variable_name(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The value of `name` in `inherited`, if it is there.
std::optional<std::string_view> inherited_value(const char* const* inherited, std::string_view name) {
  for (const char* const* p = inherited; p && *p; ++p) {
    std::string_view entry(*p);
    // The length test passes over an entry without '=', which is exactly as long as its name.
    // `PATH=` is one longer and gives an empty value, so it is kept and the default is not used.
    if (variable_name(entry) == name && entry.size() > name.size()) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_original_command() {
  const char* value = std::getenv("SSH_ORIGINAL_COMMAND");
  if (!value) return std::nullopt;
  std::string command(value);
  if (!utf8_valid(command)) return std::nullopt;
  return command;
}

void print_error_line(std::string_view message) {
  std::string line = "orvel: " + std::string(message) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // An interrupted write is retried from the same offset and a short one goes on after the bytes
    // already written. Other failures drop the rest of the line, so die still reaches its exit.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void die(std::string_view message) {
  print_error_line(message);
  std::exit(1);
}

std::string node_home() {
  if (const struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::vector<std::string> git_environment(const char* const* inherited, const std::string& home,
                                         const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  env.push_back("PATH=" + std::string(inherited_value(inherited, "PATH").value_or(kDefaultPath)));
  env.push_back("HOME=" + home);
  if (std::optional<std::string_view> protocol = inherited_value(inherited, "GIT_PROTOCOL")) {
    env.push_back("GIT_PROTOCOL=" + std::string(*protocol));
  }
  for (const auto& variable : set) {
    const std::string& name = variable.first;
    // Erasing first keeps each name set here unique: with the pair PATH, /x the entry
    // `PATH=/usr/bin` goes and `PATH=/x` is appended at the end.
    std::erase_if(env, [&](const std::string& entry) { return variable_name(entry) == name; });
    env.push_back(name + "=" + variable.second);
  }
  return env;
}

void ssh_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    if (!utf8_valid(args.back())) die("argument " + std::to_string(i) + " is not valid UTF-8");
  }

  Result<SshOptions, std::string> options = parse_ssh_options(args);
  if (!options) die(options.error());

  std::optional<std::string> command = read_original_command();
  if (!command) {
    die("hi " + options->user +
        ", your key works. This account serves git and has no shell; clone with "
        "git@<host>:owner/repo.git");
  }

  Result<GitInvocation, std::string> invocation =
      authorize_ssh_command(*options, *command, unix_seconds_now());
  if (!invocation) die(invocation.error());

  std::vector<std::string> env = git_environment(environ, node_home(), invocation->env);
  std::vector<char*> envp;
  // envp borrows the buffers of the strings in env, so env must neither grow nor change between
  // here and the exec.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> git_argv = {options->git_binary.data(), invocation->service.data(),
                                 invocation->repo_path.data(), nullptr};
  ::execvpe(options->git_binary.c_str(), git_argv.data(), envp.data());
  // Reached only when the exec failed, since a successful one does not return.
  die("could not run `" + options->git_binary + "`: " + IoError::from_errno(errno).text());
}

}  // namespace orvel::ssh
