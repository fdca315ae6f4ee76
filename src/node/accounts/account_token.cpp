/*
 * Swaps one account's stored token digest in a single store transaction, then ends the sessions
 * that account had open and hands the plain token back to the caller.
 */
#include "node/accounts/account_token.h"

#include "node/accounts/account_tokens.h"

namespace orvel {

Result<NewAccountToken, TokenRefusal> replace_account_token(AccountStore& store, std::string_view user) {
  NewAccountToken made;
  made.token = new_token();
  const std::string digest = secret_digest_text(made.token);
  // A discarded edit also makes update return Ok, so this flag is what tells an unknown user from
  // a written change.
  bool found = false;
  Status<std::string> written = store.update([&](AccountsState& draft) {
    auto it = draft.accounts.find(user);
    if (it == draft.accounts.end()) return AccountStore::Edit::Discard;
    found = true;
    made.replaced = it->second.token_hash.has_value();
    it->second.token_hash = digest;
    return AccountStore::Edit::Keep;
  });
  if (!written) return Err(TokenRefusal{500, std::move(written.error())});
  if (!found) return Err(TokenRefusal{404, "only an issued account can hold a token; yours is not one"});
  // Whoever signed in with the old token is signed out with it.
  store.end_sessions(user);
  return made;
}

}  // namespace orvel
