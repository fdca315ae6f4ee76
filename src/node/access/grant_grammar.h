// Internal: the column checks shared by ACL lines and account grant strings.
// Not part of the library's public surface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/access/acl.h"

namespace orvel::grant_grammar {

// Target, level and optional option column of one grant, checked in that
// order; the message has no line prefix.
Result<Grant, std::string> parse_grant_columns(std::string_view target, std::string_view level,
                                               std::optional<std::string_view> option);

inline constexpr std::string_view kColumnsMessage =
    "expected three columns, `<user> <repo|*|@node> <read|write>`, and optionally a fourth, "
    "`until=<unix seconds>`";
inline constexpr std::string_view kNodeNotIssued =
    "`@node` cannot be issued: node-wide authority stays in the ACL file (D36)";

std::string not_a_grant_message(std::string_view grant);

// An issued grant string checked as the ACL line "{user} {target} {level}[ {option}]":
// two or three tokens, no `@` target, then the line parser (messages "line 1: ...").
Result<Grant, std::string> parse_issued_grant(std::string_view user, std::string_view grant);

}  // namespace orvel::grant_grammar
