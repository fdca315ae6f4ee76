/*
 * Reads the subscriptions text line by line into a list, and matches ref keys against the targets
 * it holds. Each line is cut out, measured, split on white space and handed to parse_line, whose
 * message gains the line number on the way out. The first bad line ends the parse, so a caller
 * gets the whole list or none of it.
 */
#include "node/hooks/hook_subscriptions.h"

#include <optional>

#include "common/file_text.h"
#include "common/utf8.h"

namespace orvel {

namespace {

constexpr std::string_view kAllowPrivate = "allow-private";

// The secret is later written inside double quotes on one curl configuration line, where a quote
// or a line feed would end it early and a backslash would begin an escape.
std::optional<std::string> check_secret(std::string_view secret) {
  if (secret.find_first_of("\"\\") != std::string_view::npos || holds_control_character(secret)) {
    return std::string("a secret may not contain a quote, a backslash or a control character");
  }
  return std::nullopt;
}

Result<HookSubscription, std::string> parse_line(const std::vector<std::string_view>& tokens) {
  if (tokens.size() < 3) return Err(std::string("each line is `<repo:refname> <url> <secret> [allow-private]`"));
  HookSubscription sub;
  for (size_t i = 3; i < tokens.size(); ++i) {
    // Named by its place, never by its text: a space in the URL moves the
    // secret here.
    if (tokens[i] != kAllowPrivate) {
      // Fields are counted from 1, so tokens[3] is reported as field 4.
      return Err("field " + std::to_string(i + 1) +
                 " is not `allow-private`, the one option a line may end with; a url holding a space must write it "
                 "as %20");
    }
    sub.allow_private = true;
  }
  if (auto bad = check_secret(tokens[2])) return Err(std::move(*bad));
  if (!tokens[1].starts_with("http://") && !tokens[1].starts_with("https://")) {
    return Err(std::string("a target url must start with http:// or https://"));
  }
  // The tokens are views into the file's text; these assignments copy them, so the subscription
  // outlives that text.
  sub.target = tokens[0];
  sub.url = tokens[1];
  sub.secret = tokens[2];
  return sub;
}

}  // namespace

bool hook_target_matches(std::string_view target, std::string_view ref_key) {
  if (!target.empty() && target.back() == '*') return ref_key.starts_with(target.substr(0, target.size() - 1));
  return target == ref_key;
}

Result<std::vector<HookSubscription>, std::string> parse_hook_subscriptions_text(std::string_view text) {
  std::vector<HookSubscription> subs;
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : end - pos);
    // A line feed that ends the text adds no empty last line, because pos then equals the size.
    pos = last ? text.size() : end + 1;
    ++line_number;
    // The carriage return of a CRLF ending goes first, so it does not count towards the length
    // limit.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxHookLineBytes) {
      return Err("line " + std::to_string(line_number) + ": the line is longer than " +
                 std::to_string(kMaxHookLineBytes) + " bytes");
    }
    std::vector<std::string_view> tokens = split_unicode_white_space(line);
    if (tokens.empty() || tokens.front().front() == '#') continue;
    Result<HookSubscription, std::string> sub = parse_line(tokens);
    if (!sub) return Err("line " + std::to_string(line_number) + ": " + sub.error());
    subs.push_back(std::move(*sub));
  }
  return subs;
}

Result<std::vector<HookSubscription>, std::string> parse_hook_subscriptions(const std::string& path,
                                                                          FileSystem& fs) {
  Result<std::string, IoError> text = read_file_text(path, fs, {.max_bytes = kMaxHookFileBytes});
  if (!text) return Err(path + ": " + text.error().text());
  return parse_hook_subscriptions_text(*text);
}

}  // namespace orvel
