/*
 * Turns an invite's id and secret into an account within one edit of the accounts store, and
 * answers a repeated request as the first was answered. The body's keys are checked before
 * store.update; inside it the name, keys and grants are checked against the draft, and the account
 * goes in as the invite comes out. The account keeps a Redemption record, from which
 * finish_redemption recognizes a retry once the id is no longer among the invites. Both routes
 * build their success answer in redemption_answer.
 */
#include "node/accounts/redeem_invite.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/crash_point.h"
#include "common/file_text.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "node/access/acl.h"
#include "node/accounts/account_fields.h"
#include "node/accounts/account_lookups.h"
#include "node/accounts/account_tokens.h"
#include "node/accounts/handler_fields.h"
#include "oplog/channel.h"
#include "oplog/signatures.h"

namespace orvel {

namespace hf = handler_fields;
using Json = nlohmann::json;

namespace {

constexpr size_t kActorKeyHexDigits = 64;
constexpr size_t kMaxChannelNameChars = 32;
// The 19-byte prefix (4 for a length, 11 for the name, 4 for a length) and the 32-byte key: 19 +
// 32 = 51. The prefix is given its length explicitly because it begins with a zero byte, where a C
// string would end.
constexpr size_t kSshEd25519BlobBytes = 51;
// The SSH wire encoding of the key type that begins an ssh-ed25519 blob:
// uint32 11, "ssh-ed25519", uint32 32.
constexpr std::string_view kSshEd25519BlobPrefix("\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20", 19);

bool channel_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// For user `ada`, "ada/agent" passes. "bob/agent" fails on the part before the slash, "ada/" on
// the empty name, and "ada/a/b" because the split is at the first slash and a second one is no
// name character.
bool valid_channel_for(std::string_view channel, std::string_view user) {
  size_t slash = channel.find('/');
  if (slash == std::string_view::npos || channel.substr(0, slash) != user) return false;
  std::string_view name = channel.substr(slash + 1);
  if (name.empty() || name.size() > kMaxChannelNameChars) return false;
  return std::all_of(name.begin(), name.end(), channel_name_char);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The key blob of a stored ssh key ("ssh-ed25519 <base64>"): what two texts
// of one key have in common, whatever their padding or trailing bits.
std::optional<std::string> ssh_key_blob(std::string_view stored) {
  // Words after the second, such as a key's comment, are ignored. A stored text that yields no
  // blob compares unequal to every blob in holder_of_ssh_key, so it never counts as a match.
  std::vector<std::string_view> words = split_unicode_white_space(stored);
  if (words.size() < 2) return std::nullopt;
  return base64_decode_core(words[1]);
}

// The account that holds the key with this blob, if any.
std::optional<std::string> holder_of_ssh_key(const AccountsState& state, std::string_view blob) {
  for (const auto& [user, account] : state.accounts) {
    for (const std::string& key : account.ssh_keys) {
      if (ssh_key_blob(key) == blob) return user;
    }
  }
  return std::nullopt;
}

// The body's ssh key as stored ("ssh-ed25519 <base64>", the blob written
// anew in the standard padded form), or the refusal.
Result<std::string, std::string> stored_ssh_key(const Json& value) {
  if (!value.is_string()) return Err(std::string("`ssh_key` must be a string"));
  const std::string& text = value.get_ref<const std::string&>();
  // Tested on the raw text, before the split: a line break is white space too, and could pass
  // there as one more separator between words.
  if (text.find_first_of("\r\n") != std::string::npos) return Err(std::string("an ssh key must be one line"));
  std::vector<std::string_view> words = split_unicode_white_space(text);
  if (words.size() < 2) return Err(std::string("an ssh key is `ssh-ed25519 <base64>`"));
  if (words[0] != "ssh-ed25519") {
    return Err("`" + std::string(words[0]) + "` keys are not registered here; this node uses ssh-ed25519");
  }
  std::optional<std::string> blob = base64_decode_core(words[1]);
  if (!blob) return Err(std::string("the key blob is not base64"));
  // The length and the prefix together fix the layout, so the type named inside the blob must
  // agree with the word written before it.
  if (blob->size() != kSshEd25519BlobBytes || !blob->starts_with(kSshEd25519BlobPrefix)) {
    return Err(std::string("that is not an ssh-ed25519 public key"));
  }
  // Encoding the decoded blob anew drops any comment and gives one text for each key.
  // finish_redemption relies on this when it compares stored keys as plain strings.
  return std::string(words[0]) + " " + base64_encode(*blob);
}

ApiReply redemption_answer(const std::optional<std::string>& channel, const std::vector<std::string>& grants,
                           const std::optional<std::string>& token, const std::string& name) {
  // A channel is passed only when an actor key was bound, so its presence also answers
  // "actor_key_bound".
  Json ok = {{"actor_key_bound", channel.has_value()},
             {"channel", hf::optional_string_to_json(channel)},
             {"format_version", kAccountsFormatVersion},
             {"grants", grants},
             {"note", "a token, when there is one, is shown once; the node stores only its hash."},
             {"token", hf::optional_string_to_json(token)},
             {"user", name}};
  return ApiReply{200, hf::compact(ok)};
}

// What a redemption's body asks for, once its fields are checked.
struct RedemptionAsk {
  std::optional<std::string> actor_key;  // lower case
  std::optional<std::string> ssh_key;    // as stored
  std::optional<Passkey> passkey;
};

// A redemption of an invite already redeemed: when the account it made
// stands unchanged and the body asks for what made it, the answer the first
// redemption gave (its token derived again from the invite's secret); a
// refusal otherwise. Changes nothing.
ApiReply finish_redemption(const AccountsState& state, std::string_view invite_id, std::string_view invite_secret,
                           const Json& body, const RedemptionAsk& ask, uint64_t now) {
  // The invite itself is gone by now, so everything below is judged from the Redemption record on
  // the account; the dereference further down needs account_redeemed_from to return only accounts
  // that have one.
  const auto* made = account_redeemed_from(state, invite_id);
  if (!made) return api_error(404, "no such invite");
  const std::string& name = made->first;
  const Account& account = made->second;
  const Redemption& redemption = *account.redemption;
  // A wrong secret gets the same answer as an unknown id, and is tested before expiry, so only a
  // holder of the secret learns that the invite was redeemed or has expired.
  if (!digest_texts_match(secret_digest_text(invite_secret), redemption.secret_hash)) {
    return api_error(404, "no such invite");
  }
  // A retry answers within the invite's own life only.
  if (redemption.expires_at <= now) return api_error(403, "this invite has expired");
  bool same = true;
  // Only an open seat took its name from the body, so only then must the retry repeat it. It is
  // trimmed as in the first redemption: " ada " matches `ada`.
  if (redemption.open_seat) {
    std::optional<std::string> chosen = hf::string_field(body, "user");
    same = chosen && trim_unicode_white_space(*chosen) == name;
  }
  std::optional<std::string> channel;
  if (ask.actor_key) {
    // The same default as in the first redemption: a retry that leaves out `channel` matches an
    // account bound to "ada/agent".
    channel = name + "/agent";
    if (const Json* c = hf::field(body, "channel")) {
      if (c->is_string()) channel = c->get<std::string>();
      else same = false;
    }
    same = same && account.actor_key == ActorKeyBinding{*channel, *ask.actor_key};
  } else {
    // A key on either side alone is a mismatch: a retry without `actor_key` does not match an
    // account that has one.
    same = same && !account.actor_key;
  }
  // The whole list is compared, so an account that has gained or lost an ssh key since no longer
  // matches.
  same = same && account.ssh_keys == (ask.ssh_key ? std::vector<std::string>{*ask.ssh_key} : std::vector<std::string>{});
  // A passkey redemption issues no token, so a token hash on the account, or a second passkey,
  // shows a later change. The passkey is compared by these three fields alone.
  if (ask.passkey) {
    same = same && !account.token_hash && account.passkeys.size() == 1 &&
           account.passkeys[0].credential_id == ask.passkey->credential_id &&
           account.passkeys[0].public_key == ask.passkey->public_key && account.passkeys[0].label == ask.passkey->label;
  } else {
    same = same && account.passkeys.empty();
  }
  std::optional<std::string> token;
  if (same && !ask.passkey) {
    // A token replaced since is a changed account: its hash no longer matches.
    if (!redemption.token_salt.empty()) token = redemption_token(invite_secret, redemption.token_salt);
    same = token && account.token_hash && digest_texts_match(secret_digest_text(*token), *account.token_hash);
  }
  if (!same) {
    return api_error(409, "this invite was already redeemed, as `" + name +
                              "`; a retry gets that redemption's answer only with the same name and keys, and "
                              "only while the account stands unchanged");
  }
  return redemption_answer(channel, account.grants, token, name);
}

}  // namespace

// Tells whether `key` may be bound to `channel`, looking at the node's own key, then the accounts
// in `state`, then the trusted-keys file. It takes the state as an argument so that redemption can
// pass its draft and have the check and the binding in one edit. With key binding off it returns
// Ok without looking at the key, so callers must refuse that case themselves. The form of the
// channel name is not checked here.
Status<std::string> check_actor_key_bindable(const AccountStore& store, const AccountsState& state,
                                             std::string_view channel, std::string_view key) {
  if (!store.key_binding()) return Ok{};
  const KeyBindingSettings& binding = *store.key_binding();
  if (!binding.node_public_key_hex.empty() && lower_ascii(binding.node_public_key_hex) == lower_ascii(key)) {
    return Err(std::string("that key is the node's own key; it cannot be bound to an account"));
  }
  std::optional<std::string> key_bytes = hex_decode(key);
  if (!key_bytes || key_bytes->size() != 32) return Err(std::string("an actor key is 32 bytes"));
  // The registry is searched by key id, so the raw key is brought to that form once and used for
  // both look-ups below.
  const std::string key_id = digest_text(ed25519_key_hash(*key_bytes));
  for (const auto& [user, account] : state.accounts) {
    if (!account.actor_key) continue;
    if (account.actor_key->channel == channel) {
      return Err("the account `" + user + "` already binds `" + std::string(channel) + "`");
    }
    // Both sides are lowered because hex digits may come in either case: "AB" and "ab" are the
    // same byte.
    if (lower_ascii(account.actor_key->key) == lower_ascii(key)) {
      return Err(std::string("that key is already bound to another account"));
    }
  }
  // The shared pointer keeps this registry alive through the checks. Without one, only the
  // accounts limit the binding.
  std::shared_ptr<const KeyRegistry> keys = store.trusted_key_names();
  if (!keys) return Ok{};
  auto keyed = keys->names_of_operator.find(operator_of_channel(channel));
  if (keyed != keys->names_of_operator.end()) {
    auto line = keyed->second.find(std::string(channel));
    if (line != keyed->second.end()) {
      // The operator's file already gives this very binding.
      if (line->second == key_id) return Ok{};
      return Err("the trusted-keys file already binds `" + std::string(channel) + "` to a different key");
    }
  }
  if (keys->names_of_key_id.contains(key_id) || keys->unnamed_key_ids.contains(key_id)) {
    return Err(std::string("the trusted-keys file already lists that key under another name"));
  }
  return Ok{};
}

ApiReply redeem_invite(AccountStore& store, std::string_view invite_id, std::string_view invite_secret,
                       const Json& body) {
  return redeem_invite_outcome(store, invite_id, invite_secret, body).reply;
}

// Runs a redemption and also reports whether the answer was that of a successful retry. Fields
// that need no account state are checked first, outside the edit, so a malformed body is refused
// with 400 even for an unknown invite. Inside the edit each path sets `reply` before it returns,
// and Keep is returned only for a new account or for the removal of an expired invite.
RedemptionOutcome redeem_invite_outcome(AccountStore& store, std::string_view invite_id,
                                        std::string_view invite_secret, const Json& body) {
  std::optional<std::string> actor_key;
  if (const Json* v = hf::field(body, "actor_key")) {
    if (!v->is_string()) return api_error(400, "`actor_key` must be a string");
    // A key this node would not bind is refused rather than dropped, so a holder is not left
    // believing that it was registered.
    if (!store.key_binding()) {
      return api_error(400,
                       "this node does not bind actor keys at redemption; ask the operator to register your key, "
                       "or to start the daemon with --invite-binds-keys");
    }
    const std::string& hex = v->get_ref<const std::string&>();
    if (hex.size() != kActorKeyHexDigits ||
        !std::all_of(hex.begin(), hex.end(), [](char c) { return hex_digit_value(static_cast<unsigned char>(c)) >= 0; })) {
      return api_error(400, "an actor key is 64 hex characters (an ed25519 public key)");
    }
    // Stored in lower case, so a retry that sends the same key in capitals still equals the stored
    // binding.
    actor_key = lower_ascii(hex);
  }
  std::optional<std::string> ssh_key;
  if (const Json* v = hf::field(body, "ssh_key")) {
    Result<std::string, std::string> k = stored_ssh_key(*v);
    if (!k) return api_error(400, k.error());
    ssh_key = std::move(*k);
  }
  std::optional<Passkey> passkey;
  if (const Json* v = hf::field(body, "passkey")) {
    Result<Passkey, std::string> p = check_passkey_registration(*v, store.now());
    if (!p) return api_error(400, p.error());
    passkey = std::move(*p);
  }

  // Taken before the accounts lock, which is never held while the ACL's is taken.
  const std::shared_ptr<const AclTable> acl = store.acl_table();
  ApiReply reply;
  bool retry = false;
  Status<std::string> written = store.update([&](AccountsState& draft) {
    auto it = draft.invites.find(invite_id);
    if (it == draft.invites.end()) {
      // An id not among the invites is either unknown or already redeemed; finish_redemption tells
      // the two apart. Discard fits both, since it only reads the draft.
      retry = true;
      reply = finish_redemption(draft, invite_id, invite_secret, body, RedemptionAsk{actor_key, ssh_key, passkey},
                                store.now());
      return AccountStore::Edit::Discard;
    }
    // The caller checked the credential; the secret is checked here again
    // because the token is derived from it.
    if (!digest_texts_match(secret_digest_text(invite_secret), it->second.secret_hash)) {
      reply = api_error(404, "no such invite");
      return AccountStore::Edit::Discard;
    }
    const uint64_t now = store.now();
    if (it->second.expires_at <= now) {
      // This is the one refusal that returns Keep, so that the removal of the expired invite is
      // written. A later try with the same id then finds no invite and gets a 404.
      draft.invites.erase(it);
      reply = api_error(403, "this invite has expired");
      return AccountStore::Edit::Keep;
    }
    // A reference into the draft, not a copy: it is valid only until the invite is erased near the
    // end of the edit.
    const Invite& invite = it->second;

    std::string name;
    if (invite.user) {
      name = *invite.user;
    } else {
      std::optional<std::string> chosen = hf::string_field(body, "user");
      if (!chosen) {
        reply = api_error(400, "`user` is required: this invite lets you pick your name");
        return AccountStore::Edit::Discard;
      }
      // Trimmed before the checks, so the name checked is exactly the name stored.
      name = std::string(trim_unicode_white_space(*chosen));
      if (std::optional<std::string> m = check_username(name)) {
        reply = api_error(400, *m);
        return AccountStore::Edit::Discard;
      }
      // Uses the ACL table taken before the edit began. Only a name chosen now is tested here; one
      // fixed by the invite skips this step.
      if (std::optional<std::string> m = check_name_not_in_acl(acl.get(), name)) {
        reply = api_error(409, *m);
        return AccountStore::Edit::Discard;
      }
    }
    // The binding this redemption asks for: a line of the keys file that
    // gives exactly it is the account's own key, not another's.
    std::optional<KeyLine> own_line;
    if (actor_key) {
      std::string asked = name + "/agent";
      if (const Json* c = hf::field(body, "channel"); c && c->is_string()) asked = c->get<std::string>();
      // For `ada` with no `channel`, the line looked for is "ada/agent" with this key's id. A
      // malformed channel only leaves `own_line` empty here; its own refusal comes further down.
      if (std::optional<std::string> bytes = hex_decode(*actor_key); bytes && valid_channel_for(asked, name)) {
        own_line = KeyLine{asked, digest_text(ed25519_key_hash(*bytes))};
      }
    }
    if (std::optional<std::string> m = check_name_issuable(store, draft, name, own_line)) {
      reply = api_error(409, *m);
      return AccountStore::Edit::Discard;
    }
    // sshd takes the first key line that matches a key, so a key on two
    // accounts would sign its holder in as whichever comes first.
    if (ssh_key && holder_of_ssh_key(draft, *ssh_key_blob(*ssh_key))) {
      reply = api_error(409, "that ssh key is already registered to another account; each key signs in one account");
      return AccountStore::Edit::Discard;
    }
    if (passkey && credential_enrolled(draft, passkey->credential_id)) {
      reply = api_error(409, "that credential is already enrolled");
      return AccountStore::Edit::Discard;
    }
    for (const auto& [other_id, other] : draft.invites) {
      // The invite being redeemed is left out by its id; otherwise an invite issued for `ada`
      // would block its own redemption.
      if (other_id != invite_id && other.user && *other.user == name) {
        reply = api_error(409, "`" + name + "` is spoken for by an invite not yet redeemed");
        return AccountStore::Edit::Discard;
      }
    }
    std::vector<std::string> grants;
    for (const std::string& g : invite.grants) {
      // Normalized for the final name, since the grants of an open seat were checked only for the
      // placeholder holder. One grant that fails refuses the whole redemption.
      Result<std::string, std::string> n = normalize_grant(name, g);
      if (!n) {
        reply = api_error(400, n.error());
        return AccountStore::Edit::Discard;
      }
      grants.push_back(std::move(*n));
    }

    std::optional<std::string> channel;
    // `channel` has a meaning only with an actor key; without one it is ignored, here as on a
    // retry.
    if (actor_key) {
      if (const Json* c = hf::field(body, "channel")) {
        if (!c->is_string()) {
          reply = api_error(400, "`channel` must be a string");
          return AccountStore::Edit::Discard;
        }
        channel = c->get<std::string>();
        if (!valid_channel_for(*channel, name)) {
          reply = api_error(400, "`channel` must be `" + name +
                                     "/<name>`, where <name> is letters, digits, `-` or `_`");
          return AccountStore::Edit::Discard;
        }
      } else {
        channel = name + "/agent";
      }
      // Checked against the draft, so a binding made by an earlier redemption is seen, and nothing
      // can come between this check and the write.
      if (Status<std::string> bound = check_actor_key_bindable(store, draft, *channel, *actor_key); !bound) {
        reply = api_error(409, bound.error());
        return AccountStore::Edit::Discard;
      }
    }

    std::optional<std::string> token;
    Account account;
    // Copies out of the invite what a retry will need once it is erased: the digest that proves
    // the secret, whether the name was chosen by the holder, and the expiry. The salt starts empty
    // and stays so when a passkey is used.
    Redemption redemption{std::string(invite_id), invite.secret_hash, std::string(), !invite.user.has_value(),
                          invite.expires_at};
    if (!passkey) {
      redemption.token_salt = new_token_salt();
      // The token is derived from the secret and a stored salt, so the store needs only its hash,
      // yet a retry that brings the secret can be given the same token again.
      token = redemption_token(invite_secret, redemption.token_salt);
      account.token_hash = secret_digest_text(*token);
    }
    account.grants = grants;
    if (ssh_key) account.ssh_keys.push_back(*ssh_key);
    if (passkey) account.passkeys.push_back(*passkey);
    account.display_name = invite.display_name;
    if (actor_key) account.actor_key = ActorKeyBinding{*channel, *actor_key};
    account.created_at = now;
    account.redemption = std::move(redemption);
    draft.accounts.insert_or_assign(name, std::move(account));
    draft.redeemed_invites.insert_or_assign(std::string(invite_id), name);
    // Last, because `invite` refers to this entry and the lines above still read it. The account
    // and the removal are in one edit, which is what makes the invite single use.
    draft.invites.erase(it);
    reply = redemption_answer(channel, grants, token, name);
    return AccountStore::Edit::Keep;
  });
  // Only a success is turned into a 500 by a failed write. A refusal keeps its own answer, so an
  // expired invite is still a 403 when its removal could not be written.
  if (!written && reply.status == 200) return api_error(500, written.error());
  // The account is written; its answer has not yet left (a kill here is the
  // lost answer its holder's retry must get again).
  if (!retry && reply.status == 200) crash_point("redemption-written");
  // Read before the reply is moved into the outcome. A refused retry does not count as an answered
  // one.
  const bool answered_retry = retry && reply.status == 200;
  return RedemptionOutcome(std::move(reply), answered_retry);
}

}  // namespace orvel
