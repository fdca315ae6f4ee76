/*
 * Finds a named piece in the query of a request target and returns it raw, decoded, or as a
 * checked redirect path. The two decoding readers share one routine and differ only in the decoder
 * they hand it. The redirect reader scans for itself, because its rules for '#' and '+' differ.
 */
#include "node/http/query_string.h"

#include "common/utf8.h"
#include "node/http/percent_decoding.h"

namespace orvel::http {

namespace {

// The query of a target: after the first '?', optionally cut at the next '#'.
std::optional<std::string_view> query_of(std::string_view target, bool cut_at_fragment) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // Without a '#', find gives npos and substr keeps the whole query.
  if (cut_at_fragment) query = query.substr(0, query.find('#'));
  return query;
}

}  // namespace

std::optional<std::string> raw_query_value(std::string_view target, std::string_view name) {
  std::optional<std::string_view> query = query_of(target, true);
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    // Splitting happens on the undecoded text, so an encoded "%26" stays inside its value instead
    // of starting a new piece.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

namespace {

// The named value with '+' read as "%20", decoded by `decode`, trimmed; an
// empty result is absent.
std::optional<std::string> decoded_query_value(std::string_view target, std::string_view name,
                                               std::optional<std::string> (*decode)(std::string_view)) {
  std::optional<std::string> raw = raw_query_value(target, name);
  if (!raw) return std::nullopt;
  std::string spaced;
  spaced.reserve(raw->size());
  for (char c : *raw) {
    // The swap comes before decoding, so a plus sent as "%2B" is not mistaken for a space.
    if (c == '+') spaced += "%20";
    else spaced.push_back(c);
  }
  std::optional<std::string> decoded = decode(spaced);
  if (!decoded) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(*decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  return decoded_query_value(target, name, &decode_path_segment);
}

std::optional<std::string> query_text_param(std::string_view target, std::string_view name) {
  return decoded_query_value(target, name, &decode_text_value);
}

// Browsers read "//host" as another site and may treat '\' like '/', so either could lead a
// redirect off this node.
bool is_safe_local_path(std::string_view text) {
  if (text.empty() || text[0] != '/') return false;
  if (text.size() >= 2 && text[1] == '/') return false;
  if (text.find('\\') != std::string_view::npos) return false;
  if (!utf8_valid(text)) return false;
  return !holds_control_character(text);
}

std::string local_return_path(std::string_view target) {
  std::optional<std::string_view> query = query_of(target, false);
  if (!query) return "/";
  std::string_view rest = *query;
  std::string_view piece;
  bool found = false;
  while (true) {
    size_t amp = rest.find('&');
    piece = rest.substr(0, amp);
    if (piece.substr(0, 3) == "to=") {
      found = true;
      break;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // A bare "to=" is three characters long and has no value to decode.
  if (!found || piece.size() == 3) return "/";
  std::optional<std::string> value = percent_decode(piece.substr(3));
  // The check runs on the decoded value: "%2F%2Fx" looks harmless as sent but becomes "//x" and
  // yields "/".
  if (!value || !is_safe_local_path(*value)) return "/";
  return std::move(*value);
}

}  // namespace orvel::http
