/*
 * Converts between the JSON text of the accounts file and an in-memory AccountsState, and derives
 * two views of that state: its grants and its bound channels. Reading goes from read_accounts_file
 * through read_accounts_file_found to parse_accounts_text, which hands account, invite and request
 * elements to the matching `_of` function; writing goes from serialize_accounts_state through the
 * `_value` functions. Both sides must agree on member names and on what absence means, since a
 * field that only one side knows is lost on a round trip. Parsing ends by building the invite
 * index, which is not written out.
 */
#include "node/access/accounts_file.h"

#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "node/access/grant_grammar.h"

namespace orvel {

namespace {

using Json = nlohmann::json;

// The pointer leads into `object` and is valid only while that value lives unchanged. A non-object
// reads as having no members, so callers can probe nested values without testing their type first.
// A member holding JSON null still gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative JSON integer, else 0.
uint64_t number_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // The library marks as unsigned only integers written without a minus sign, fraction or
  // exponent: 1700000000 passes, while -5, 1.0 and 1e9 read as 0. An integer too large for
  // uint64_t is parsed as floating point and so reads as 0 too.
  if (!v || !v->is_number_unsigned()) return 0;
  return v->get<uint64_t>();
}

// The string elements of an array in order; anything else gives an empty list.
std::vector<std::string> json_string_list(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& e : *value) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<Passkey> passkey_of(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  std::optional<std::string> id = string_member(e, "credential_id");
  std::optional<std::string> key = string_member(e, "public_key");
  if (!id || !key) return std::nullopt;
  Passkey p;
  p.credential_id = std::move(*id);
  p.public_key = std::move(*key);
  p.label = string_member(e, "label").value_or("passkey");
  p.created_at = number_member(e, "created_at");
  return p;
}

// The elements of a top-level list; absent or not an array reads as none.
const Json::array_t* records(const Json& top, std::string_view key) {
  const Json* v = member(top, key);
  if (!v || !v->is_array()) return nullptr;
  // Points into `top` without copying, so `top` must outlive the loop over the result.
  return v->get_ptr<const Json::array_t*>();
}

// The name goes out through `user` because it is the map key and not a field of Account. A missing
// name is the one failure; damage to another member costs that member alone.
Result<Account, std::string> account_of(const Json& e, std::string& user) {
  std::optional<std::string> name = string_member(e, "user");
  if (!name) return Err(std::string("an account record is missing `user`"));
  user = std::move(*name);
  Account a;
  // Absent and null both leave the field unset; null is what account_value writes for an account
  // without a token.
  if (const Json* t = member(e, "token_hash"); t && t->is_string()) a.token_hash = t->get<std::string>();
  a.grants = json_string_list(member(e, "grants"));
  a.ssh_keys = json_string_list(member(e, "ssh_keys"));
  if (const Json* ps = member(e, "passkeys"); ps && ps->is_array()) {
    for (const Json& p : *ps) {
      if (std::optional<Passkey> k = passkey_of(p)) a.passkeys.push_back(std::move(*k));
    }
  }
  std::optional<std::string> channel = string_member(e, "actor_key_channel");
  std::optional<std::string> key = string_member(e, "actor_key");
  // Half a binding is dropped: a channel without a key, or a key without a channel, leaves
  // actor_key unset.
  if (channel && key) a.actor_key = ActorKeyBinding{std::move(*channel), std::move(*key)};
  a.display_name = string_member(e, "display_name");
  a.created_at = number_member(e, "created_at");
  if (const Json* r = member(e, "redemption")) {
    std::optional<std::string> invite_id = string_member(*r, "invite_id");
    std::optional<std::string> secret_hash = string_member(*r, "secret_hash");
    std::optional<std::string> salt = string_member(*r, "token_salt");
    // Without all three strings the redemption is dropped and the account still loads, but
    // index_redemptions then gives it no entry. An empty `token_salt` is still a string and
    // passes.
    if (invite_id && secret_hash && salt) {
      const Json* open_seat = member(*r, "open_seat");
      // The braces fill Redemption in declaration order, so reordering its three string fields
      // would swap their values here without a type error. Only a JSON `true` sets open_seat; 1 or
      // "true" reads as false.
      a.redemption = Redemption{std::move(*invite_id), std::move(*secret_hash), std::move(*salt),
                                open_seat && open_seat->is_boolean() && open_seat->get<bool>(),
                                number_member(*r, "expires_at")};
    }
  }
  return a;
}

Result<Invite, std::string> invite_of(const Json& e, std::string& id) {
  std::optional<std::string> invite_id = string_member(e, "invite_id");
  std::optional<std::string> secret = string_member(e, "secret_hash");
  if (!invite_id || !secret) {
    return Err(std::string("an invite record is missing `invite_id` or `secret_hash`"));
  }
  id = std::move(*invite_id);
  Invite i;
  i.secret_hash = std::move(*secret);
  i.grants = json_string_list(member(e, "grants"));
  i.issued_by = string_member(e, "issued_by").value_or("");
  // Left optional, unlike issued_by: unset marks an open seat, which an empty string would not.
  i.user = string_member(e, "user");
  i.display_name = string_member(e, "display_name");
  i.expires_at = number_member(e, "expires_at");
  i.issued_at = number_member(e, "issued_at");
  return i;
}

Result<AccessRequest, std::string> request_of(const Json& e, std::string& id) {
  std::optional<std::string> request_id = string_member(e, "request_id");
  std::optional<std::string> secret = string_member(e, "secret_hash");
  std::optional<std::string> display_name = string_member(e, "display_name");
  if (!e.is_object() || e.empty() || !request_id || !secret || !display_name) {
    return Err(std::string("a request record is missing `request_id`, `secret_hash` or `display_name`"));
  }
  id = std::move(*request_id);
  AccessRequest r;
  r.secret_hash = std::move(*secret);
  r.display_name = std::move(*display_name);
  r.about = string_member(e, "about").value_or("");
  r.asked_at = number_member(e, "asked_at");
  r.expires_at = number_member(e, "expires_at");
  return r;
}

Json string_array(const std::vector<std::string>& items) {
  // Starts as an explicit array because a default Json is null, and an empty list has to come out
  // as [].
  Json out = Json::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

// Optional members are left out when unset, so that account_of reads them back as unset and not as
// empty text. The order of the assignments does not matter, as the library's default object keeps
// its keys sorted.
Json account_value(const std::string& user, const Account& a) {
  Json o = Json::object();
  if (a.actor_key) {
    o["actor_key"] = a.actor_key->key;
    o["actor_key_channel"] = a.actor_key->channel;
  }
  o["created_at"] = a.created_at;
  if (a.display_name) o["display_name"] = *a.display_name;
  o["grants"] = string_array(a.grants);
  Json passkeys = Json::array();
  for (const Passkey& p : a.passkeys) {
    // Each inner pair begins with a string, which is what makes the library build an object from
    // the list instead of an array of arrays.
    passkeys.push_back(Json{{"created_at", p.created_at},
                            {"credential_id", p.credential_id},
                            {"label", p.label},
                            {"public_key", p.public_key}});
  }
  o["passkeys"] = std::move(passkeys);
  if (a.redemption) {
    Json r = Json{{"expires_at", a.redemption->expires_at},
                  {"invite_id", a.redemption->invite_id},
                  {"secret_hash", a.redemption->secret_hash},
                  {"token_salt", a.redemption->token_salt}};
    // Omitted when false, since account_of reads an absent flag as false.
    if (a.redemption->open_seat) r["open_seat"] = true;
    o["redemption"] = std::move(r);
  }
  o["ssh_keys"] = string_array(a.ssh_keys);
  // Both arms are wrapped in Json because the conditional needs one common type.
  o["token_hash"] = a.token_hash ? Json(*a.token_hash) : Json(nullptr);
  o["user"] = user;
  return o;
}

// The id is passed in from the map key, because Invite does not hold its own.
Json invite_value(const std::string& id, const Invite& i) {
  Json o = Json::object();
  if (i.display_name) o["display_name"] = *i.display_name;
  o["expires_at"] = i.expires_at;
  o["grants"] = string_array(i.grants);
  o["invite_id"] = id;
  o["issued_at"] = i.issued_at;
  o["issued_by"] = i.issued_by;
  o["secret_hash"] = i.secret_hash;
  if (i.user) o["user"] = *i.user;
  return o;
}

Json request_value(const std::string& id, const AccessRequest& r) {
  return Json{{"about", r.about},           {"asked_at", r.asked_at},
              {"display_name", r.display_name}, {"expires_at", r.expires_at},
              {"request_id", id},           {"secret_hash", r.secret_hash}};
}

}  // namespace

Result<AccountsState, std::string> parse_accounts_text(std::string_view text) {
  AccountsState state;
  // Tested ahead of the parser, which would refuse empty text as malformed JSON.
  if (trim_unicode_white_space(text).empty()) return state;

  Json top;
  try {
    top = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Err("not JSON: " + std::string(e.what()));
  }

  const Json* version = member(top, "format_version");
  // A top-level array or number also ends here, since member finds nothing in a non-object.
  if (!version || !version->is_number_unsigned()) return Err(std::string("missing format_version"));
  uint64_t v = version->get<uint64_t>();
  // An equality test, made before any record is converted. Raising kAccountsFormatVersion would
  // make files with the old number fail here unless this test changes with it.
  if (v != kAccountsFormatVersion) {
    return Err("format_version " + std::to_string(v) + " is newer than this binary understands (" +
               std::to_string(kAccountsFormatVersion) +
               "); refusing to load rather than drop the fields it does not know");
  }

  // The range-for keeps the returned list alive, so its strings can be moved out; the set drops
  // duplicates.
  for (std::string& name : json_string_list(member(top, "retired"))) state.retired.insert(std::move(name));
  if (const Json::array_t* list = records(top, "revoked_actor_keys")) {
    for (const Json& e : *list) {
      std::optional<std::string> channel = string_member(e, "actor_key_channel");
      std::optional<std::string> key = string_member(e, "actor_key");
      // The pair is (channel, key), and serialize_accounts_state unpacks it in that order. Both
      // halves are strings, so the compiler would not notice a swap on one side.
      if (channel && key) state.revoked_actor_keys.emplace(std::move(*channel), std::move(*key));
    }
  }

  // Only absence skips the check: a `retirements` member that is null counts as present and is
  // refused.
  if (const Json* r = member(top, "retirements")) {
    // Strict: a record that does not read would let a start take a
    // retirements file that lost lines as it stands.
    const Json* lines = member(*r, "lines");
    std::optional<std::string> digest = string_member(*r, "digest");
    if (!lines || !lines->is_number_unsigned() || !digest) {
      return Err(std::string("the `retirements` record is not {\"digest\":<text>,\"lines\":<number>}"));
    }
    state.retirements = RetirementsRecord{lines->get<uint64_t>(), std::move(*digest)};
  }

  if (const Json::array_t* list = records(top, "accounts")) {
    for (const Json& e : *list) {
      std::string user;
      Result<Account, std::string> a = account_of(e, user);
      if (!a) return Err(std::move(a).error());
      state.accounts.insert_or_assign(std::move(user), std::move(*a));
    }
  }
  if (const Json::array_t* list = records(top, "invites")) {
    for (const Json& e : *list) {
      std::string id;
      Result<Invite, std::string> i = invite_of(e, id);
      if (!i) return Err(std::move(i).error());
      state.invites.insert_or_assign(std::move(id), std::move(*i));
    }
  }
  if (const Json::array_t* list = records(top, "requests")) {
    for (const Json& e : *list) {
      std::string id;
      Result<AccessRequest, std::string> r = request_of(e, id);
      if (!r) return Err(std::move(r).error());
      state.requests.insert_or_assign(std::move(id), std::move(*r));
    }
  }
  // Has to follow the accounts loop, which fills what the index is built from. The early return
  // for blank text needs no index, as it has no accounts.
  index_redemptions(state);
  return state;
}

void index_redemptions(AccountsState& state) {
  // Cleared first so that entries of accounts since dropped do not survive a later call.
  state.redeemed_invites.clear();
  for (const auto& [user, a] : state.accounts) {
    // Accounts come in user-name order, so if `ada` and `bob` both record the same invite, the
    // entry ends up naming `bob`.
    if (a.redemption) state.redeemed_invites.insert_or_assign(a.redemption->invite_id, user);
  }
}

Result<AccountsState, std::string> read_accounts_file(const std::string& path, FileSystem& fs) {
  Result<AccountsFileRead, std::string> read = read_accounts_file_found(path, fs);
  if (!read) return Err(std::move(read).error());
  return std::move(read->state);
}

Result<AccountsFileRead, std::string> read_accounts_file_found(const std::string& path, FileSystem& fs) {
  Result<std::string, IoError> text = read_file_text(path, fs);
  if (!text) {
    // Only a file that is not there reads as empty. Other read errors are reported, since an empty
    // state would look as if no accounts had been issued.
    if (text.error().kind == IoError::Kind::NotFound) return AccountsFileRead{};
    return Err(path + ": " + text.error().text());
  }
  Result<AccountsState, std::string> state = parse_accounts_text(*text);
  if (!state) return Err(path + ": " + state.error());
  // The same trim as the parser's first test, so Blank matches its early return. The text
  // `{"format_version":1}` gives an equally empty state but counts as Written.
  const bool blank = trim_unicode_white_space(*text).empty();
  return AccountsFileRead{std::move(*state), blank ? AccountsFileFound::Blank : AccountsFileFound::Written};
}

std::string serialize_accounts_state(const AccountsState& state) {
  Json accounts = Json::array();
  for (const auto& [user, a] : state.accounts) accounts.push_back(account_value(user, a));
  Json invites = Json::array();
  for (const auto& [id, i] : state.invites) invites.push_back(invite_value(id, i));
  Json requests = Json::array();
  for (const auto& [id, r] : state.requests) requests.push_back(request_value(id, r));
  Json retired = Json::array();
  for (const std::string& name : state.retired) retired.push_back(name);

  Json top = Json::object();
  top["accounts"] = std::move(accounts);
  top["format_version"] = kAccountsFormatVersion;
  top["invites"] = std::move(invites);
  top["requests"] = std::move(requests);
  top["retired"] = std::move(retired);
  if (state.retirements) {
    top["retirements"] = Json{{"digest", state.retirements->digest}, {"lines", state.retirements->lines}};
  }
  // `retired` is written even when empty, this member only when it holds a pair; either way an
  // empty set reads back as empty.
  if (!state.revoked_actor_keys.empty()) {
    Json revoked = Json::array();
    for (const auto& [channel, key] : state.revoked_actor_keys) {
      revoked.push_back(Json{{"actor_key", key}, {"actor_key_channel", channel}});
    }
    top["revoked_actor_keys"] = std::move(revoked);
  }
  std::string text = json_text(top);
  text.push_back('\n');
  return text;
}

std::vector<AccountGrant> account_grants(const AccountsState& state) {
  std::vector<AccountGrant> out;
  for (const auto& [user, a] : state.accounts) {
    for (const std::string& g : a.grants) out.push_back(AccountGrant{user, g});
  }
  return out;
}

AccountChannels account_channels(const AccountsState& state) {
  AccountChannels out;
  for (const auto& [user, a] : state.accounts) {
    // Taken before the test below so that an account with no actor key still gets an entry, with
    // an empty list.
    std::vector<std::string>& channels = out[user];
    if (a.actor_key) channels.push_back(a.actor_key->channel);
  }
  return out;
}

}  // namespace orvel
