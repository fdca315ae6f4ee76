// AccountSigners: what the decider asks of the accounts store about the
// accounts that sign ops. An account signs on its own name with a passkey,
// and on the channel its actor key was bound to at redemption with that key;
// a trusted key whose name's operator part is an account's name, and which is
// not that account's own, is somebody else. The accounts store answers once
// start-up attaches it (with --accounts-file); until then the slot is empty
// and no account is known.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oplog/trusted_keys.h"

namespace orvel {

// One account as a signer.
struct AccountSigner {
  // The channel its actor key was bound to and that key's id ("1e-" and 64
  // hex digits); both absent when it bound none.
  std::optional<std::string> bound_channel;
  std::optional<std::string> bound_key_id;

  // Whether the key line `name` with key `key_id` is the account's own.
  bool owns_key(std::string_view name, std::string_view key_id) const {
    return bound_channel && bound_key_id && *bound_channel == name && *bound_key_id == key_id;
  }
};

class AccountSigners {
 public:
  virtual ~AccountSigners() = default;
  // The account named `name`, or nothing when no account holds that name.
  // Called from any thread.
  virtual std::optional<AccountSigner> account_signer(std::string_view name) const = 0;
  // Raised whenever the accounts may bind other keys; read without a lock,
  // and before bound_keys, so that a change between the two reads is seen
  // again at the next look.
  virtual uint64_t bound_keys_generation() const { return 0; }
  // The actor keys the accounts bound and those of revoked accounts, which
  // with the trusted-keys file make the keys in force (keys_in_force).
  virtual BoundKeys bound_keys() const { return {}; }
};

struct AccountSignersSlot {
  // "account signers lock": guards `signers`, held only to copy or replace the handle.
  std::mutex mutex;
  std::shared_ptr<const AccountSigners> signers;

  std::shared_ptr<const AccountSigners> load() {
    std::lock_guard<std::mutex> hold(mutex);
    return signers;
  }
  void attach(std::shared_ptr<const AccountSigners> next) {
    std::shared_ptr<const AccountSigners> previous;
    {
      std::lock_guard<std::mutex> hold(mutex);
      previous = std::exchange(signers, std::move(next));
    }
  }
};

}  // namespace orvel
