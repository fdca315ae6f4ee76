/*
 * Reads the arguments in one left-to-right pass into slots parallel to the option names, then
 * moves the slots into SshOptions once the required ones are known to be there.
 */
#include "ssh/ssh_options.h"

#include <algorithm>
#include <iterator>

namespace orvel::ssh {

std::string default_git_binary() { return "git"; }

Result<SshOptions, std::string> parse_ssh_options(std::span<const std::string> args) {
  constexpr std::string_view kOptions[] = {"--root", "--user", "--acl-file", "--handoff", "--git-binary"};
  std::optional<std::string> values[std::size(kOptions)];
  std::optional<std::string> named_after_end;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      // A "--" with nothing after it leaves the name unset, so `--user` may still supply it.
      if (i + 1 < args.size()) named_after_end = args[i + 1];
      break;
    }
    auto option = std::find(std::begin(kOptions), std::end(kOptions), args[i]);
    if (option == std::end(kOptions)) continue;
    if (i + 1 == args.size()) return Err(std::string(*option) + " needs a value");
    // The position in kOptions picks the slot, and the fixed indices below rely on that order.
    std::optional<std::string>& value = values[option - std::begin(kOptions)];
    if (!value) value = args[i + 1];
    // The value is skipped for a repeated option too, so it is not read as an option itself.
    ++i;
  }
  std::optional<std::string>& root = values[0];
  std::optional<std::string>& user = values[1];
  if (user && named_after_end) return Err(std::string("the account name is given twice: by --user and after --"));
  if (named_after_end) user = std::move(named_after_end);
  if (!root || !user) {
    return Err(std::string(
        "orvel-ssh needs --root and --user; it is meant to be run by sshd as a forced command"));
  }
  SshOptions options;
  options.root = std::move(*root);
  options.user = std::move(*user);
  options.acl_file = std::move(values[2]);
  options.handoff = std::move(values[3]);
  options.git_binary = values[4].value_or(default_git_binary());
  return options;
}

}  // namespace orvel::ssh
