// PasskeyKeySource: where the decider finds the public key of a passkey that
// signed an op. The accounts store answers it once start-up attaches the store
// (with --passkeys); until then the slot is empty and every passkey-signed op
// is refused as signed by an unknown key.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

class PasskeyKeySource {
 public:
  virtual ~PasskeyKeySource() = default;
  // The public key (DER SubjectPublicKeyInfo) of the passkey with this
  // credential id enrolled on the account the channel names; nothing when the
  // account or the credential is unknown. Called from any thread.
  virtual std::optional<std::string> passkey_public_key(std::string_view channel,
                                                        std::string_view credential_id) const = 0;
};

struct PasskeyStoreSlot {
  // "passkey store lock": guards `store`, held only to copy or replace the handle.
  std::mutex mutex;
  std::shared_ptr<const PasskeyKeySource> store;

  std::shared_ptr<const PasskeyKeySource> load() {
    std::lock_guard<std::mutex> hold(mutex);
    return store;
  }
};

}  // namespace orvel
