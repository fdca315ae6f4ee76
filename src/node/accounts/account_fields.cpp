/*
 * Judges user names, display names and passkeys before they enter the accounts state. A rule
 * returns its message at the first failure, so the order of the tests decides what the caller
 * hears. check_username looks at spelling alone, while check_name_issuable asks in turn about
 * accounts, operator names, retired names and trusted keys. Passkey registration trims the JSON
 * strings, decodes the id and key to test them, and hands back the text form.
 */
#include "node/accounts/account_fields.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/utf8.h"
#include "node/accounts/account_tokens.h"

namespace orvel {

namespace {

constexpr std::array<std::string_view, 5> kReservedNames = {"anon", "open-seat", "git", "key", "node"};

constexpr uint8_t kSpkiHeader[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                     0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                     0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// The ranges are spelled out because isalnum would depend on the locale.
bool username_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string message_with(std::string_view before, std::string_view value, std::string_view after) {
  std::string out(before);
  out.append(value);
  out.append(after);
  return out;
}

// A string member that is not empty once trimmed, trimmed.
std::optional<std::string> trimmed_string(const nlohmann::json& object, const char* key) {
  // The type test must precede get_ref, which throws on a value that is not a string. The trimmed
  // view points into the JSON, hence the copy on return.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim_unicode_white_space(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    // Continuation bytes of UTF-8 have the form 10xxxxxx and are not counted: "é" is the bytes C3
    // A9, of which only C3 counts, giving 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::optional<std::string> check_username(std::string_view name) {
  // Size is in bytes, which equals characters for a name that passes the ASCII loop below. Twenty
  // two-byte letters make 40 bytes and fail here, before the loop.
  if (name.empty() || name.size() > kMaxUsernameBytes) return std::string("a username must be 1 to 32 characters");
  for (char c : name) {
    if (!username_byte(static_cast<unsigned char>(c))) {
      return std::string("a username may hold only ASCII letters, digits, `-`, `_` and `.`");
    }
  }
  // The name is a part of the refs its holder proposes on
  // (refs/for/<branch>/<name>/<topic>), and git refuses such a part that
  // begins with `.`, holds `..` or ends in `.lock`.
  if (name.front() == '.' || name.find("..") != std::string_view::npos || name.ends_with(".lock")) {
    return std::string("a username must be a part of a git ref name: it may not begin with `.`, hold `..` or end "
                       "in `.lock`");
  }
  if (name == "anon") return std::string("`anon` is the name an unauthenticated request already has");
  // authenticate_account_token looks a name up among accounts before invites, so an account
  // spelled like an invite id would hide that invite.
  for (std::string_view prefix : {kInvitePrefix, kRequestPrefix}) {
    if (name.starts_with(prefix)) return message_with("a username may not start with `", prefix, "`");
  }
  for (std::string_view reserved : kReservedNames) {
    if (name == reserved) return message_with("`", name, "` is reserved");
  }
  return std::nullopt;
}

namespace {

std::string retired_name_message(std::string_view name) {
  return message_with("`", name,
                      "` was held by somebody else and is never reused: the op log still attributes that "
                      "name's history to whoever had it. Choose another.");
}

}  // namespace

std::optional<std::string> check_name_free(const NameSet& operator_names, const AccountsState& state,
                                           std::string_view name) {
  if (state.accounts.contains(name)) return message_with("`", name, "` is taken");
  if (operator_names.contains(name)) {
    return message_with("`", name, "` is already an operator credential; the auth file owns that name");
  }
  if (state.retired.contains(name)) return retired_name_message(name);
  return std::nullopt;
}

std::optional<std::string> check_name_not_keyed(const KeyRegistry& keys, std::string_view name,
                                                const std::optional<KeyLine>& own_line) {
  // A key bearing the bare name refuses it whatever own_line holds; own_line counts only among the
  // operator's keys below.
  if (keys.names.contains(name)) {
    return message_with("`", name,
                        "` is the name of a trusted key in this node's keys file; an account of that name could "
                        "pass for that key. Choose another.");
  }
  auto keyed = keys.names_of_operator.find(name);
  if (keyed == keys.names_of_operator.end()) return std::nullopt;
  // The first key name in byte order stands for all of them.
  for (const auto& [key_name, key_id] : keyed->second) {
    // Both parts must match. With own_line ("ops/agent", "k1"), an entry "ops/agent" under "k1" is
    // passed over, but the same name under "k2" refuses "ops".
    if (own_line && own_line->first == key_name && own_line->second == key_id) continue;
    return "`" + std::string(name) + "` is the operator of the trusted key `" + key_name +
           "` in this node's keys file; an account of that name could pass for that key's operator. Choose "
           "another.";
  }
  return std::nullopt;
}

std::optional<std::string> check_name_issuable(const AccountStore& store, const AccountsState& state,
                                               std::string_view name, const std::optional<KeyLine>& own_line) {
  if (std::optional<std::string> m = check_name_free(store.operator_names(), state, name)) return m;
  // Retired names come from two places, the accounts state checked just above and the store's
  // retirements, and either one refuses the name with the same words.
  if (store.retirements_locked().name_retired(name)) return retired_name_message(name);
  // The shared pointer keeps this registry alive through the check. Null means there are no key
  // names to compare with, and the name passes.
  if (std::shared_ptr<const KeyRegistry> keys = store.trusted_key_names()) {
    return check_name_not_keyed(*keys, name, own_line);
  }
  return std::nullopt;
}

std::optional<std::string> check_name_not_in_acl(const AclTable* acl, std::string_view name) {
  if (!acl || !acl->contains(name)) return std::nullopt;
  const std::string n(name);
  return "`" + n + "` has lines in this node's ACL file, which are that user's grants: only an invite that names `" +
         n + "` can issue it. Choose another.";
}

bool credential_enrolled(const AccountsState& state, std::string_view credential_id) {
  // No index is consulted: the cost grows with the number of enrolled passkeys.
  for (const auto& [user, account] : state.accounts) {
    for (const Passkey& p : account.passkeys) {
      if (p.credential_id == credential_id) return true;
    }
  }
  return false;
}

std::optional<std::string> check_display_name(std::string_view text) {
  std::string_view t = trim_unicode_white_space(text);
  size_t chars = count_chars(t);
  if (chars == 0 || chars > kMaxDisplayNameChars) {
    return "a display name must be 1 to " + std::to_string(kMaxDisplayNameChars) + " characters";
  }
  if (holds_control_character(t)) return std::string("a display name must not contain control characters");
  // Counting bytes is enough because each hexadecimal digit is one byte. Eleven or thirteen such
  // digits pass.
  if (t.size() == 12 && std::all_of(t.begin(), t.end(), is_ascii_hex)) {
    return std::string("a display name must not be spelled like an account handle (12 hexadecimal characters)");
  }
  return std::nullopt;
}

std::optional<std::string> decode_passkey_base64(std::string_view text) {
  std::string standard(text);
  // Both alphabets are folded into the standard one, so "-_" is decoded as "+/".
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return base64_decode_core(standard);
}

Result<Passkey, std::string> check_passkey_registration(const nlohmann::json& value, uint64_t now) {
  std::optional<std::string> id;
  std::optional<std::string> key;
  if (value.is_object()) {
    id = trimmed_string(value, "credential_id");
    key = trimmed_string(value, "public_key");
  }
  // A value that is not an object leaves both empty and gets this same message.
  if (!id || !key) return Err(std::string("`credential_id` and `public_key` are required"));
  // A missing, blank or non-string label becomes "passkey" rather than an error.
  std::string label = value.is_object() ? trimmed_string(value, "label").value_or("passkey") : "passkey";

  if (id->size() > kMaxCredentialIdBytes) {
    return Err("credential id is longer than " + std::to_string(kMaxCredentialIdBytes) + " characters");
  }
  if (!decode_passkey_base64(*id)) return Err(std::string("credential id is not base64url"));
  if (count_chars(label) > kMaxLabelChars) {
    return Err("label is longer than " + std::to_string(kMaxLabelChars) + " characters");
  }
  if (holds_control_character(label)) return Err(std::string("label contains a control character"));
  std::optional<std::string> spki = decode_passkey_base64(*key);
  if (!spki) return Err(std::string("public key is not base64url"));
  // The exact size must be settled first: the comparison of 26 bytes and the read of index 26
  // below rely on it.
  if (spki->size() != kSpkiBytes) {
    return Err("public key is " + std::to_string(spki->size()) + " bytes; a P-256 SubjectPublicKeyInfo is " +
               std::to_string(kSpkiBytes));
  }
  if (std::memcmp(spki->data(), kSpkiHeader, sizeof kSpkiHeader) != 0) {
    return Err(std::string("public key is not a P-256 SubjectPublicKeyInfo"));
  }
  if (static_cast<uint8_t>((*spki)[26]) != 0x04) return Err(std::string("public key is not an uncompressed point"));
  // The strings are stored as sent, apart from trimming, and not as decoded bytes;
  // find_passkey_account and passkey_public_key decode the key again at each lookup.
  return Passkey{std::move(*id), std::move(*key), std::move(label), now};
}

}  // namespace orvel
