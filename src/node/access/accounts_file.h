// The accounts file: the node's own record of the accounts it issued through
// self-service, the invites still outstanding, the access requests still
// pending and the names that are never issued again. The node writes it
// (--accounts-file); orvel-ssh reads it for the grants of the user sshd names.
//
// One JSON object written compactly on one line and ended by a line feed. Keys
// come out in sorted byte order at every level; arrays follow the store's key
// order (accounts by user name, invites and requests by id, retired names
// sorted). Secrets are never stored: `token_hash` and `secret_hash` are the
// digest text ("1e-" and 64 lower-case hex digits) of the BLAKE3-256 hash of
// the secret.
//
//   {"accounts":[{"created_at":1700000000,"display_name":"Ada","grants":["acme/site write"],
//     "passkeys":[{"created_at":1700000100,"credential_id":"q83v","label":"laptop",
//                  "public_key":"MFkwEwYH..."}],
//     "ssh_keys":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI..."],"token_hash":"1e-9f…","user":"ada"}],
//    "format_version":1,
//    "invites":[{"expires_at":1700086400,"grants":["* read"],"invite_id":"invite-1e-…",
//                "issued_at":1700000000,"issued_by":"ops","secret_hash":"1e-…","user":"bob"}],
//    "requests":[{"about":"","asked_at":1700000000,"display_name":"Cy","expires_at":1702592000,
//                 "request_id":"ask-1e-…","secret_hash":"1e-…"}],
//    "retired":[]}
//
// The names of revoked accounts and the keys they had bound live in the
// retirements file beside this one (node/accounts/retirements.h), which a
// revocation appends to; this file's `retired` list is written empty.
// Files written before then hold them here, in `retired` and in
// `revoked_actor_keys` ([{"actor_key":"d75a…","actor_key_channel":"eve/agent"}]);
// they still load, and start-up moves them into the retirements file.
//
// An account made by redeeming an invite keeps that redemption, so that a
// retry whose answer was lost finishes it (node/accounts/redeem_invite.h):
//   "redemption":{"expires_at":1700086400,"invite_id":"invite-1e-…","open_seat":true,"secret_hash":"1e-…",
//                 "token_salt":"<64 hex>"}
// `secret_hash` and `expires_at` are the invite's: a retry answers only
// within the invite's own life, and a record written before `expires_at` was
// kept reads as 0, its life over. `token_salt` is empty for an account made
// with a passkey; `open_seat` is written only when the holder chose the name.
// The token is never stored: it is derived again from the invite's secret,
// which only the invitee holds.
//
// What the retirements file must hold, as of this file's write:
//   "retirements":{"digest":"1e-…","lines":3}
// its number of lines and the chained digest of them (retirements.h). A
// start refuses a retirements file that holds less. A file written before
// the member existed has none, and its retirements file is taken as it stands.
//
// Optional members: `revoked_actor_keys` (written only when it holds a key),
// `redemption` (read only when its three members are strings),
// `actor_key` and `actor_key_channel` (both or neither),
// `display_name` of an account or an invite, and `user` of an invite (absent
// for an open-seat invite) are written only when set; `token_hash` is always
// written and is null for an account made with a passkey instead of a token.
//
// Reading is lenient where the node can go on and strict where it cannot:
// members this format does not name are ignored (and not written back); a
// number that is absent or not a non-negative integer reads as 0; a list that
// is absent or not an array reads as empty and its non-string elements are
// skipped; a passkey without both `credential_id` and `public_key` strings is
// dropped (a missing `label` reads as "passkey"). An account without a string
// `user`, an invite without `invite_id` or `secret_hash`, a request without
// `request_id`, `secret_hash` or `display_name`, and any `format_version`
// other than 1 refuse the whole file. A later record with the same key
// replaces an earlier one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"
#include "node/access/grant_table.h"

namespace orvel {

inline constexpr uint64_t kAccountsFormatVersion = 1;

struct Passkey {
  std::string credential_id;  // base64url, as the browser gave it
  std::string public_key;     // base64 of a P-256 SubjectPublicKeyInfo, as sent
  std::string label;
  uint64_t created_at = 0;
  bool operator==(const Passkey&) const = default;
};

// An Ed25519 key bound at redemption to one of the account's channels.
struct ActorKeyBinding {
  std::string channel;  // "<user>/<name>"
  std::string key;      // 64 lower-case hex digits
  bool operator==(const ActorKeyBinding&) const = default;
};

// The redemption that made an account: what lets its invite's holder get
// the answer again while the account stands unchanged.
struct Redemption {
  std::string invite_id;
  std::string secret_hash;  // the invite's secret_hash
  std::string token_salt;   // 64 hex digits; empty when no token was made
  bool open_seat = false;   // the holder chose the name (the invite named none)
  uint64_t expires_at = 0;  // the invite's: a retry answers only before it
  bool operator==(const Redemption&) const = default;
};

// One issued account; its key in AccountsState::accounts is its user name.
struct Account {
  std::optional<std::string> token_hash;  // absent when made with a passkey
  std::vector<std::string> grants;        // "<repo|*> <level>[ until=<secs>]"
  std::vector<std::string> ssh_keys;      // "ssh-ed25519 <base64>"
  std::vector<Passkey> passkeys;          // in enrolment order
  std::optional<ActorKeyBinding> actor_key;
  std::optional<std::string> display_name;
  uint64_t created_at = 0;
  std::optional<Redemption> redemption;  // absent for accounts made before it was kept
  bool operator==(const Account&) const = default;
};

// Keyed by its id, "invite-" followed by a token.
struct Invite {
  std::string secret_hash;
  std::vector<std::string> grants;
  std::string issued_by;
  std::optional<std::string> user;  // absent: an open seat, the holder picks the name
  std::optional<std::string> display_name;
  uint64_t expires_at = 0;
  uint64_t issued_at = 0;
  bool operator==(const Invite&) const = default;
};

// Keyed by its id, "ask-" followed by a token.
struct AccessRequest {
  std::string secret_hash;
  std::string display_name;
  std::string about;
  uint64_t asked_at = 0;
  uint64_t expires_at = 0;
  bool operator==(const AccessRequest&) const = default;
};

// What the retirements file held when the accounts file was written: its
// number of whole lines and the chained digest of them.
struct RetirementsRecord {
  uint64_t lines = 0;
  std::string digest;
  bool operator==(const RetirementsRecord&) const = default;
};

// Everything the accounts file holds. The maps order by byte order of their keys.
struct AccountsState {
  std::map<std::string, Account, std::less<>> accounts;
  std::map<std::string, Invite, std::less<>> invites;
  std::map<std::string, AccessRequest, std::less<>> requests;
  // Retirements not in the retirements file: those read from an accounts
  // file written before it existed, and in a change's draft the ones the
  // change adds. The store moves them into that file; the state it holds has
  // both empty. A retired name is never issued again; a revoked (channel,
  // key) signs nothing more, even where a line of the trusted-keys file still
  // names it on its channel.
  std::set<std::string, std::less<>> retired;
  std::set<std::pair<std::string, std::string>> revoked_actor_keys;
  // What the retirements file held at the file's last write; absent in a
  // file written before it was recorded.
  std::optional<RetirementsRecord> retirements;
  // The index of `accounts` by the invite each one's redemption redeemed:
  // invite id -> user name. Derived, not written: index_redemptions builds
  // it, and the edits that add or drop an account made by redemption keep
  // it. A look-up checks what it finds against the account's own record.
  std::map<std::string, std::string, std::less<>> redeemed_invites;

  // Equal in what the file holds; the index is derived from it.
  bool operator==(const AccountsState& o) const {
    return accounts == o.accounts && invites == o.invites && requests == o.requests && retired == o.retired &&
           revoked_actor_keys == o.revoked_actor_keys && retirements == o.retirements;
  }
};

// Builds `redeemed_invites` anew from the accounts' redemption records.
void index_redemptions(AccountsState& state);

// Parses the file's text. Text that is empty once trimmed of white space is an
// empty state. Failures, without the path:
//   "not JSON: {parser message}"
//   "missing format_version"
//   "format_version {} is newer than this binary understands (1); refusing to load
//    rather than drop the fields it does not know"
//   "an account record is missing `user`"
//   "an invite record is missing `invite_id` or `secret_hash`"
//   "a request record is missing `request_id`, `secret_hash` or `display_name`"
//   "the `retirements` record is not {"digest":<text>,"lines":<number>}"
Result<AccountsState, std::string> parse_accounts_text(std::string_view text);

// Reads and parses the file. A missing file is an empty state; any other
// failure is "{path}: {message}", the message being the system's error text,
// "stream did not contain valid UTF-8" or one of parse_accounts_text's.
Result<AccountsState, std::string> read_accounts_file(const std::string& path,
                                                      FileSystem& fs = real_file_system());

// What read_accounts_file found, and whether the file was there with
// something in it: a missing file and one holding only white space read as
// an empty state, which a start must tell from a file that says it holds no
// accounts.
enum class AccountsFileFound { Missing, Blank, Written };
struct AccountsFileRead {
  AccountsState state;
  AccountsFileFound found = AccountsFileFound::Missing;
};
Result<AccountsFileRead, std::string> read_accounts_file_found(const std::string& path,
                                                               FileSystem& fs = real_file_system());

// The file's text, line feed included.
std::string serialize_accounts_state(const AccountsState& state);

// Every grant string of every account, accounts in user-name order and each
// account's grants in stored order: what the grants in force take from accounts.
std::vector<AccountGrant> account_grants(const AccountsState& state);

// Every account, with the channel its actor key was bound to when it has one:
// who the grants in force count as an account.
AccountChannels account_channels(const AccountsState& state);

}  // namespace orvel
