// The words of the command an ssh client asks for (SSH_ORIGINAL_COMMAND),
// split without any shell. The text comes from whoever holds a registered
// key, so only single quotes are understood and every character a shell
// would act on refuses the whole command:
//
//   git-upload-pack 'team/tools.git'      -> ["git-upload-pack", "team/tools.git"]
//   git upload-pack team/tools            -> ["git", "upload-pack", "team/tools"]
//   a'b c'd  ''                           -> ["ab cd", ""]
//   git-upload-pack x; rm -rf /           -> "`;` is not allowed in a git command over ssh"
//
// Outside quotes, Unicode White_Space separates words (runs make no empty
// words); a single quote opens a quoted stretch that joins the word around
// it; each of ! " # $ & ( ) * ; < = > ? \ ` { } | ~ refuses at once. Inside
// quotes everything but the closing quote is literal. There is no escape
// character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvel::ssh {

// The words of a well-formed UTF-8 command. Refusals:
//   "`{}` is not allowed in a git command over ssh"   (the character)
//   "unterminated quote"
//   "no command given"
Result<std::vector<std::string>, std::string> split_command_words(std::string_view command);

}  // namespace orvel::ssh
