// The rules the fields of account self-service pass: user names, display
// names and passkey registrations. Each rule gives nothing when the field
// passes, or the one message naming the first rule it breaks; the caller picks
// the status (400, or 409 for check_name_free and check_name_issuable) and
// answers {"error": message}.
//
//   check_username("ada")        -> nothing
//   check_username("invite-x")   -> "a username may not start with `invite-`"
//   check_username("node")       -> "`node` is reserved"
//   check_display_name(" Ada ")  -> nothing (judged without the spaces)
//   check_display_name("0123456789ab")
//        -> "a display name must not be spelled like an account handle (12 hexadecimal characters)"
//
// Besides "anon", "open-seat" and the id prefixes, the names "git", "key" and
// "node" are reserved: they are the operators of the node's own channels
// ("git/<user>" records pushes, "key/<signer>" certified pushes, "node/..."
// the node's own ops), so an account holding one could be mistaken for them.
// For the same reason a name that a trusted key bears, or that is the operator
// part of one (`ops` of `ops/agent`), is never issued: account names, trusted-key
// names and their operators are one namespace, each name held by one signer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "node/access/accounts_file.h"
#include "node/accounts/account_store.h"

namespace orvel {

inline constexpr size_t kMaxUsernameBytes = 32;
inline constexpr size_t kMaxDisplayNameChars = 64;
inline constexpr size_t kMaxCredentialIdBytes = 1364;
inline constexpr size_t kMaxLabelChars = 64;
inline constexpr size_t kSpkiBytes = 91;
inline constexpr std::string_view kOpenSeatHolder = "open-seat";

std::optional<std::string> check_username(std::string_view name);

// Under the caller's "accounts write lock": an account of that name, an
// operator of the auth file, a retired name.
std::optional<std::string> check_name_free(const NameSet& operator_names, const AccountsState& state,
                                           std::string_view name);

// A name that a key line of the trusted-keys file bears is that key's
// channel: an account of the same name would sign verdicts and comments the
// view cannot tell from the key's. The operator part of such a name (`ops`
// of `ops/agent`) is refused too: reviewer lists and approval counts read a
// channel's operator, so an account `ops` would stand for the key's operator.
// `keys` is the registry in force. `own_line`, the (channel, key id) the
// redemption at hand binds, does not count: a line that gives exactly that
// binding (one an earlier version wrote before its redemption failed) is the
// account's own key, not somebody else's.
using KeyLine = std::pair<std::string, std::string>;
std::optional<std::string> check_name_not_keyed(const KeyRegistry& keys, std::string_view name,
                                                const std::optional<KeyLine>& own_line = std::nullopt);

// Everything a new account's name must pass under the caller's "accounts
// write lock": check_name_free, then check_name_not_keyed with the store's
// key names in force at this moment (none without a keys file).
std::optional<std::string> check_name_issuable(const AccountStore& store, const AccountsState& state,
                                               std::string_view name,
                                               const std::optional<KeyLine>& own_line = std::nullopt);

// A name the ACL file grants to (`carol @node write`) belongs to whoever the
// operator meant by it: a holder who picks a name (an open-seat invite) may
// not pick it, or the account would take those grants with it. An invite
// that names its user is the operator's own word and is not asked. `acl` is
// the table in force, taken before the accounts lock; null without one.
std::optional<std::string> check_name_not_in_acl(const AclTable* acl, std::string_view name);

// True when any account holds a passkey with exactly this credential id.
bool credential_enrolled(const AccountsState& state, std::string_view credential_id);

// Judges the text trimmed of Unicode white space; the caller decides whether
// it stores the trimmed text or the text as sent.
std::optional<std::string> check_display_name(std::string_view text);

// A new Passkey (credential id and public key trimmed, label trimmed or
// "passkey", created_at `now`) from a JSON object with `credential_id`,
// `public_key` and optional `label`; or the first rule's message.
Result<Passkey, std::string> check_passkey_registration(const nlohmann::json& value, uint64_t now);

// Unicode scalar values of well-formed UTF-8 text.
size_t count_chars(std::string_view text);

// Bytes of base64 text in either alphabet (standard or URL-safe, '=' padding
// optional), as passkey credential ids and public keys arrive.
std::optional<std::string> decode_passkey_base64(std::string_view text);

}  // namespace orvel
