// Fields of an application/x-www-form-urlencoded body.
//
//   form_field("user=&user=ann", "user")        -> "ann"        an empty field is passed over
//   form_field("note=hi+there%21", "note")      -> "hi there!"
//   form_field("note=a%0Db&note=c", "note")     -> "c"          a carriage return is refused
//   form_field("note=a%0Ab", "note")            -> "a\nb"       a line feed is kept
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::http {

// The first usable value of the field `name`. The body is split at '&', each
// piece at its first '='; a piece whose name (undecoded) is not exactly `name`,
// or that has no '=', is passed over. A matching value has '+' read as a space
// and then each '%' with two hex digits after it (either case) read as one
// byte; a '%' without two hex digits stays as it is. The value must be UTF-8,
// hold no control character but the line feed, and not be empty or white
// space only; a matching piece that fails is passed over, so a later piece of
// the same name can win. The value is returned untrimmed.
std::optional<std::string> form_field(std::string_view body, std::string_view name);

}  // namespace orvel::http
