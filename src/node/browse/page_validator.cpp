/*
 * Condenses everything a page prints into one weak ETag. page_etag packs the chrome fields and
 * base URL into a self-delimiting string with add_field, then chains fnv1a64 over the build
 * commit, the page key and that string, each call continuing from the previous hash. Adding,
 * dropping or reordering a part changes the tags.
 */
#include "node/browse/page_validator.h"

#include <cstdio>

#include "node/api/build_info.h"

namespace orvel {

namespace {

// Appends one field so that no two different field lists give the same
// bytes: presence, length, ':', the value.
void add_field(std::string& key, const std::optional<std::string>& value) {
  if (!value) {
    key += "-;";
    return;
  }
  // The length tells where a value ends, so a ';' inside it is no separator: "a;b" gives
  // "+3:a;b;", an empty string "+0:;", an absent one "-;".
  key += '+';
  key += std::to_string(value->size());
  key += ':';
  key += *value;
  key += ';';
}

const std::string& build_commit() {
  static const std::string commit = build_commit_id();
  return commit;
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes, uint64_t hash) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string page_etag(std::string_view commit, std::string_view page_key, const RequestChrome& chrome,
                      const std::optional<std::string>& base_url) {
  std::string chrome_key;
  add_field(chrome_key, chrome.site_repo);
  add_field(chrome_key, chrome.theme);
  add_field(chrome_key, chrome.docs_url);
  add_field(chrome_key, chrome.here);
  add_field(chrome_key, std::to_string(chrome.session));
  add_field(chrome_key, std::string(chrome.account_page ? "1" : "0"));
  add_field(chrome_key, std::string(chrome.operator_view ? "1" : "0"));
  add_field(chrome_key, base_url);

  uint64_t hash = fnv1a64(build_commit());
  hash = fnv1a64(std::string_view("\x1f", 1), hash);
  hash = fnv1a64(page_key, hash);
  hash = fnv1a64(std::string_view("\x1f", 1), hash);
  hash = fnv1a64(chrome_key, hash);
  // 64 bits need up to 16 hex digits, plus the NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash));
  std::string tag = "W/\"";
  tag += commit;
  tag += '-';
  tag += hex;
  tag += '"';
  return tag;
}

}  // namespace orvel
