/*
 * Parses lines of a key, white space and a value into an SshHandoff, stopping at the first fault.
 * parse_handoff_text names the line or the missing key, and read_handoff_file, which loads the
 * text for it, puts the path in front. The api and secret keys are required; acl and accounts may
 * be absent.
 */
#include "ssh/handoff_file.h"

#include "common/file_text.h"
#include "common/utf8.h"

namespace orvel::ssh {

namespace {

// The offset of the first White_Space character, or npos.
size_t find_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = decode_utf8_at(s, i, cp);
    if (is_unicode_white_space(cp)) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string line_fault(size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

}  // namespace

Result<SshHandoff, std::string> parse_handoff_text(std::string_view text) {
  // The decoder below relies on well-formed text; read_handoff_file checks it.
  if (!utf8_valid(text)) return Err(std::string("stream did not contain valid UTF-8"));
  std::optional<std::string> api, secret, acl, accounts;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Counted before blank and comment lines are skipped, so a fault gives the line's true place
    // in the file.
    ++line_no;
    size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = trim_unicode_white_space(line);
    // Only a leading '#' makes a comment; one further along belongs to the value.
    if (line.empty() || line.front() == '#') continue;
    size_t ws = find_white_space(line);
    // The line is already trimmed, so a key followed only by spaces ends here too, and a value
    // stored below is never empty.
    if (ws == std::string_view::npos) return Err(line_fault(line_no, "expected `<key> <value>`"));
    std::string_view key = line.substr(0, ws);
    uint32_t cp = 0;
    // The separator may take several bytes in UTF-8, so its decoded length is skipped; the trim
    // removes any further white space.
    size_t ws_len = decode_utf8_at(line, ws, cp);
    std::string value(trim_unicode_white_space(line.substr(ws + ws_len)));
    // A repeated key replaces the earlier value, so the last line wins.
    if (key == "api") api = std::move(value);
    else if (key == "secret") secret = std::move(value);
    else if (key == "acl") acl = std::move(value);
    else if (key == "accounts") accounts = std::move(value);
    else return Err(line_fault(line_no, "unknown key `" + std::string(key) + "`"));
  }
  if (!api) return Err(std::string("no `api` line"));
  if (!secret) return Err(std::string("no `secret` line"));
  return SshHandoff{std::move(*api), std::move(*secret), std::move(acl), std::move(accounts)};
}

Result<SshHandoff, std::string> read_handoff_file(const std::string& path) {
  Result<std::string, IoError> text = read_file_text(path);
  if (!text) return Err(path + ": " + text.error().text());
  Result<SshHandoff, std::string> handoff = parse_handoff_text(*text);
  if (!handoff) return Err(path + ": " + handoff.error());
  return handoff;
}

}  // namespace orvel::ssh
