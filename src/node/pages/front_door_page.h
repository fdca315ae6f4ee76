// The front door: what a visitor without credentials sees at "/" on a node
// that asks for credentials. Prose about the node, the commands a newcomer
// runs, sign-in and the operator's contact; with an accounts file, the ask
// form the client script's ask ceremony drives (a proof-of-work stamp, then
// POST /api/access, then the browser goes to its own join link).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/pages/task_page.h"

namespace orvel {

struct FrontDoorInputs {
  std::optional<std::string_view> theme;
  bool accounts = false;  // the node has an accounts store: the ask section and the script
  std::optional<std::string> contact;
  std::optional<std::string> docs_url;
  std::optional<std::string> install_command;  // .orvel/install-command
};

JoinPageResult render_front_door(const FrontDoorInputs& in);

}  // namespace orvel
