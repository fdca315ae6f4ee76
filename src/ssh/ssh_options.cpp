#include "ssh/ssh_options.h"

#include <algorithm>

namespace orvel::ssh {

std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

std::string default_git_binary() { return "git"; }

Result<SshOptions, std::string> parse_ssh_options(std::span<const std::string> args) {
  constexpr std::string_view kOptions[] = {"--root", "--user", "--acl-file", "--handoff", "--git-binary"};
  for (std::string_view option : kOptions) {
    bool occurs = std::find(args.begin(), args.end(), option) != args.end();
    if (occurs && !flag_value(args, option)) return Err(std::string(option) + " needs a value");
  }
  std::optional<std::string> root = flag_value(args, "--root");
  std::optional<std::string> user = flag_value(args, "--user");
  if (!root || !user) {
    return Err(std::string(
        "orvel-ssh needs --root and --user; it is meant to be run by sshd as a forced command"));
  }
  SshOptions options;
  options.root = std::move(*root);
  options.user = std::move(*user);
  options.acl_file = flag_value(args, "--acl-file");
  options.handoff = flag_value(args, "--handoff");
  options.git_binary = flag_value(args, "--git-binary").value_or(default_git_binary());
  return options;
}

}  // namespace orvel::ssh
