#include "node/frontdoor/client_script.h"

#include "oplog/content_hash.h"

namespace orvel {

namespace {

// Until the browser pages bring their ceremonies (access requests, invite
// claims, passkey enrolment and signing), the script only says so.
constexpr std::string_view kScript =
    "// orvel client script\n"
    "\"use strict\";\n"
    "(function () {\n"
    "  var box = document.getElementById(\"signin\");\n"
    "  if (box) { box.hidden = true; }\n"
    "})();\n";

}  // namespace

std::string_view client_script() { return kScript; }

std::string script_etag_of(std::string_view script) {
  return "W/\"" + digest_text(blake3_content_hash(script)).substr(0, 18) + "\"";
}

const std::string& script_etag() {
  static const std::string tag = script_etag_of(client_script());
  return tag;
}

}  // namespace orvel
