#include "node/hooks/hook_subscriptions.h"

#include <optional>

#include "common/file_text.h"
#include "common/utf8.h"

namespace orvel {

namespace {

constexpr std::string_view kAllowPrivate = "allow-private";

// Decodes the code point at `pos` of well-formed UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
  pos += len;
  return cp;
}

// Splits well-formed UTF-8 at runs of Unicode white space; leading and
// trailing white space give no empty token.
std::vector<std::string_view> split_on_white_space(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < line.size()) {
    size_t here = pos;
    char32_t c = next_code_point(line, pos);
    if (is_unicode_white_space(c)) {
      if (start != std::string_view::npos) tokens.push_back(line.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(line.substr(start));
  return tokens;
}

std::optional<std::string> check_secret(std::string_view secret) {
  bool bad = secret.find_first_of("\"\\") != std::string_view::npos;
  for (size_t pos = 0; !bad && pos < secret.size();) bad = is_control_character(next_code_point(secret, pos));
  if (bad) return std::string("a secret may not contain a quote, a backslash or a control character");
  return std::nullopt;
}

Result<HookSubscription, std::string> parse_line(const std::vector<std::string_view>& tokens) {
  if (tokens.size() < 3) return Err(std::string("each line is `<repo:refname> <url> <secret> [allow-private]`"));
  HookSubscription sub;
  for (size_t i = 3; i < tokens.size(); ++i) {
    if (tokens[i] != kAllowPrivate) return Err("unknown option `" + std::string(tokens[i]) + "`");
    sub.allow_private = true;
  }
  if (auto bad = check_secret(tokens[2])) return Err(std::move(*bad));
  if (!tokens[1].starts_with("http://") && !tokens[1].starts_with("https://")) {
    return Err(std::string("a target url must start with http:// or https://"));
  }
  sub.target = tokens[0];
  sub.url = tokens[1];
  sub.secret = tokens[2];
  return sub;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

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
    pos = last ? text.size() : end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> tokens = split_on_white_space(line);
    if (tokens.empty() || tokens.front().front() == '#') continue;
    Result<HookSubscription, std::string> sub = parse_line(tokens);
    if (!sub) return Err("line " + std::to_string(line_number) + ": " + sub.error());
    subs.push_back(std::move(*sub));
  }
  return subs;
}

Result<std::vector<HookSubscription>, std::string> parse_hook_subscriptions(const std::string& path,
                                                                          FileSystem& fs) {
  Result<std::string, IoError> text = read_file_text(path, fs);
  if (!text) return Err(path + ": " + text.error().text());
  return parse_hook_subscriptions_text(*text);
}

}  // namespace orvel
