/*
 * Scans the command once, code point by code point, carrying two pieces of state: whether a quote
 * is open and the word under way, if one has begun. The first refused character ends the scan, so
 * a caller gets the complete list of words or an error.
 */
#include "ssh/ssh_command_words.h"

#include <optional>

#include "common/utf8.h"

namespace orvel::ssh {

namespace {

bool is_refused(uint32_t cp) {
  switch (cp) {
    case '!': case '"': case '#': case '$': case '&': case '(': case ')': case '*': case ';':
    case '<': case '=': case '>': case '?': case '\\': case '`': case '{': case '}': case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<std::string>, std::string> split_command_words(std::string_view command) {
  // orvel-ssh never gets here with other bytes (read_original_command checks);
  // the decoder below relies on it.
  if (!utf8_valid(command)) return Err(std::string("the command is not valid UTF-8"));
  std::vector<std::string> words;
  std::optional<std::string> word;  // the word under way, once one has begun
  bool quoted = false;
  size_t i = 0;
  while (i < command.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8_at(command, i, cp);
    std::string_view ch = command.substr(i, len);
    i += len;
    if (quoted) {
      if (cp == '\'') quoted = false;
      else word->append(ch);
      continue;
    }
    if (is_unicode_white_space(cp)) {
      if (word) words.push_back(std::move(*word));
      // Moving out of the optional leaves it engaged; without the reset a second blank would push
      // the emptied word.
      word.reset();
    } else if (cp == '\'') {
      quoted = true;
      // An opening quote begins a word before it has any text, which is how '' yields an empty
      // word while a run of blanks yields none.
      if (!word) word.emplace();
    } else if (is_refused(cp)) {
      return Err("`" + std::string(ch) + "` is not allowed in a git command over ssh");
    } else {
      if (!word) word.emplace();
      word->append(ch);
    }
  }
  if (quoted) return Err(std::string("unterminated quote"));
  if (word) words.push_back(std::move(*word));
  if (words.empty()) return Err(std::string("no command given"));
  return words;
}

}  // namespace orvel::ssh
