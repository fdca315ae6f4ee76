// Links the pages show: the operator's documentation link and the node's base URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::http {

// The operator's documentation link from ".orvel/docs-url" under the root,
// read afresh on every call: the file's first line (up to the first line
// feed), trimmed of white space, when it begins with "http://" or "https://"
// and holds no control character. A missing or unreadable file, text that is
// not UTF-8, an empty first line or any other text gives nothing.
std::optional<std::string> read_docs_url(const std::string& root);

// The scheme, "://" and the host.
std::string base_url(std::string_view scheme, std::string_view host);

}  // namespace orvel::http
