// Replacing an issued account's token (the /account/token endpoint): a fresh
// token is made, only its digest is kept, and the old token stops working as
// soon as the change is written, together with every session of the account.
//
//   replace_account_token(store, "ada") -> {"1e-…", replaced: true}
//   replace_account_token(store, "alice" /* an operator */) -> {404, "only an issued account …"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "node/accounts/account_store.h"

namespace orvel {

struct NewAccountToken {
  std::string token;      // shown once
  bool replaced = false;  // the account held a token before
};

struct TokenRefusal {
  uint16_t status = 404;  // 404: no such account; 500: the accounts file could not be written
  std::string message;
};

// Under "accounts write lock": finds the account, sets its token digest and
// writes the store; then every browser session of the account ends. When the
// write fails the account keeps its old token (and its sessions), in memory as
// on disk, and the new one is never shown.
Result<NewAccountToken, TokenRefusal> replace_account_token(AccountStore& store, std::string_view user);

}  // namespace orvel
