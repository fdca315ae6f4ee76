// AccountService: what the front door and the run loop ask of the accounts
// store (--accounts-file). The accounts subsystem implements it over its
// store; a node without --accounts-file holds none, and every route that
// needs one answers as account self-service being off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/access/grant_table.h"
#include "node/http/credentials.h"

namespace orvel {

class AccountService : public http::AccountLookup {
 public:
  // Grows by one at every persist of the store; read without a lock.
  virtual uint64_t generation() const = 0;
  // Every account's stored grant texts, accounts in name order, each
  // account's grants in stored order (under the store's read lock).
  virtual std::vector<AccountGrant> account_grants() const = 0;

  struct PasskeyHolder {
    std::string user;
    std::string public_key;  // P-256 SubjectPublicKeyInfo bytes
  };
  // The account holding a passkey with this credential id, or nothing.
  virtual std::optional<PasskeyHolder> find_passkey_account(std::string_view credential_id) const = 0;

  struct JsonAnswer {
    uint16_t status = 200;
    nlohmann::json body;
  };
  // A paid access request: the created request's credential under `request`,
  // or a refusal with `error`.
  virtual JsonAnswer create_access_request(const nlohmann::json& body) = 0;
};

}  // namespace orvel
