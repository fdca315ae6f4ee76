// Checking the credential of the sign-in form, and what the front door asks of
// the accounts store.
//
// AccountLookup is the narrow view of the accounts store (kept by the access
// subsystem) that sign-in needs; the node passes its store behind it, and a
// node without --accounts-file passes none.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::http {

// Operator credentials of the auth file: user name to token.
using OperatorTokens = std::map<std::string, std::string, std::less<>>;

// The outcome of presenting a name and a secret to the accounts store.
struct AccountTokenCheck {
  enum class Kind {
    Account,  // the secret is the account's token: `name` is its user
    Invite,   // the name is an unexpired invite whose secret matches: `name` is the invite id
    Refused,
  };
  Kind kind = Kind::Refused;
  std::string name;
};

class AccountLookup {
 public:
  virtual ~AccountLookup() = default;
  // The secret's digest compared in constant time with the stored one.
  virtual AccountTokenCheck authenticate_account_token(std::string_view user, std::string_view secret) const = 0;
  // True when `name` is an issued account.
  virtual bool is_issued_account(std::string_view name) const = 0;
  // The number of passkeys enrolled on the account, or nothing when `name` has
  // no account.
  virtual std::optional<size_t> account_passkey_count(std::string_view name) const = 0;
};

// The user the pair signs in, or nothing. The name is trimmed of white space;
// the secret is used as given. An operator of that name whose token equals the
// secret (constant-time comparison) signs in; otherwise, with an accounts
// store, an account whose token matches does. An invite cannot sign in here.
std::optional<std::string> check_credentials(const OperatorTokens* operators, const AccountLookup* accounts,
                                             std::string_view user, std::string_view secret);

// True when `name` is an issued account without any passkey, so a first
// sign-in leads to passkey enrolment.
bool account_lacks_passkey(const AccountLookup& accounts, std::string_view name);

}  // namespace orvel::http
