// The search term of a request target's `q`, read one way for the search
// page and for GET /api/search, so both take the same terms and refuse the
// same ones with the same words.
//
//   read_search_term("/s?q=+todo+")  -> {term "todo"}
//   read_search_term("/s?q=a%0Ab")   -> {refused "q holds a control character (...)"}
//   read_search_term("/s?q=%20")     -> {}                 blanks only: no term
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

struct SearchTerm {
  // Decoded ('+' a space, a '/' kept) and trimmed of white space; absent
  // when q is missing, blank or refused.
  std::optional<std::string> term;
  // Why the q that was sent is no term: a '%' without two hex digits, bytes
  // that are not UTF-8 once decoded, or a control character (a search term
  // is one line of text). Absent otherwise.
  std::optional<std::string> refused;
};

SearchTerm read_search_term(std::string_view target);

}  // namespace orvel
