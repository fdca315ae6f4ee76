/*
 * Checks a name and secret against the operator tokens first and the accounts store second, and
 * tells whether an account still lacks a passkey.
 */
#include "node/http/credentials.h"

#include "common/constant_time.h"
#include "common/utf8.h"

namespace orvel::http {

std::optional<std::string> check_credentials(const OperatorTokens* operators, const AccountLookup* accounts,
                                             std::string_view user, std::string_view secret) {
  std::string_view name = trim_unicode_white_space(user);
  if (operators) {
    auto it = operators->find(name);
    // A wrong secret here does not end the check; the accounts store is still asked.
    if (it != operators->end() && secrets_equal(it->second, secret)) return std::string(name);
  }
  if (accounts) {
    AccountTokenCheck check = accounts->authenticate_account_token(name, secret);
    if (check.kind == AccountTokenCheck::Kind::Account) return std::move(check.name);
  }
  return std::nullopt;
}

bool account_lacks_passkey(const AccountLookup& accounts, std::string_view name) {
  if (!accounts.is_issued_account(name)) return false;
  std::optional<size_t> passkeys = accounts.account_passkey_count(name);
  // An absent count yields false; only a known zero counts as lacking.
  return passkeys && *passkeys == 0;
}

}  // namespace orvel::http
