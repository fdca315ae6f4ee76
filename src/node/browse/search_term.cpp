#include "node/browse/search_term.h"

#include <algorithm>

#include "common/utf8.h"
#include "node/http/percent_decoding.h"
#include "node/http/query_string.h"

namespace orvel {

namespace {

// Why a q value, as sent, decodes to no search term, or nothing when it does
// decode (to a term, or to blanks only, which count as no q). A '+' is a
// space, as query_text_param reads it.
std::optional<std::string> search_term_refusal(std::string_view raw) {
  std::string spaced(raw);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  const std::optional<std::string> bytes = http::percent_decode(spaced);
  if (!bytes) return "q holds a '%' that is not followed by two hex digits; write a '%' that is part of the term as %25";
  if (!utf8_valid(*bytes)) return "q is not UTF-8 text once percent-decoded; send the term's UTF-8 bytes, percent-encoded";
  if (holds_control_character(*bytes)) {
    return "q holds a control character (a line feed, a tab or another below U+0020, or U+007F to U+009F); a "
           "search term is one line of text: search for the part before or after it";
  }
  return std::nullopt;
}

}  // namespace

SearchTerm read_search_term(std::string_view target) {
  SearchTerm read;
  read.term = http::query_text_param(target, "q");
  if (!read.term) {
    if (const std::optional<std::string> raw = http::raw_query_value(target, "q")) {
      read.refused = search_term_refusal(*raw);
    }
  }
  return read;
}

}  // namespace orvel
