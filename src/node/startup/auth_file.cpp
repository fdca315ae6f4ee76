/*
 * Turns lines of user and token into a map, and ties that to the command line option which names
 * the file. read_auth_file first settles whether the option is there, then checks the path and the
 * file's text, and only then reads the file and hands its bytes to parse_auth_file. The first
 * failure ends the work with a message, so a caller gets either a whole table or none.
 */
#include "node/startup/auth_file.h"

#include "common/file_text.h"
#include "common/utf8.h"
#include "node/startup/option_files.h"
#include "node/startup/option_values.h"

namespace orvel {

Result<AuthTable, std::string> parse_auth_file(std::string_view text) {
  if (!utf8_valid(text)) return Err(std::string("stream did not contain valid UTF-8"));
  AuthTable table;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // The position moves on before the line is judged, so the `continue` below cannot meet the
    // same line again; a last line without an LF sets it to the size and ends the loop.
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return Err(std::string("auth file lines must be user:token"));
    std::string user(trimmed.substr(0, colon));
    std::string token(trimmed.substr(colon + 1));
    // The line is already trimmed, so `bob:` followed by blanks is refused here just as `bob:` is.
    if (token.empty())
      return Err("auth file gives " + user + " an empty token, which would let anybody sign in as " + user +
                 "; give every user a token");
    table.insert_or_assign(std::move(user), std::move(token));
  }
  return table;
}

Result<std::optional<AuthTable>, std::string> read_auth_file(OptionArgs options, FileSystem& fs) {
  // Absence of the option is a success holding no table, distinct from a table without entries.
  if (!has_option(options, "--auth-file")) return std::optional<AuthTable>();
  std::optional<std::string> path = option_value(options, "--auth-file");
  if (!path) return Err(std::string("--auth-file needs a path"));
  if (Status<std::string> s = check_option_file("--auth-file", *path, OptionFileUse::Read, fs); !s)
    return Err(std::move(s.error()));
  // Every line reads, or the first that does not is refused by its number.
  if (Status<std::string> s = check_input_file("--auth-file", *path, fs); !s) return Err(std::move(s.error()));
  Result<std::string, IoError> text = read_file_text(*path, fs);
  if (!text) return Err("--auth-file " + *path + ": " + text.error().text());
  Result<AuthTable, std::string> table = parse_auth_file(*text);
  if (!table) return Err(std::move(table.error()));
  return std::optional<AuthTable>(std::move(*table));
}

}  // namespace orvel
