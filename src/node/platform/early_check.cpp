/*
 * Computes a signed request's digest, checks its signature and decodes its payload, then bundles
 * the three with the key used. Both entry points skip unsigned requests and share one check
 * routine under the gate: one waits for a permit and returns the result, the other stores it in
 * the request and passes that to a continuation. The last function recovers the concrete result
 * from the request's base pointer.
 */
#include "node/platform/early_check.h"

#include <algorithm>
#include <typeinfo>

#include "common/usable_cores.h"
#include "oplog/passkey.h"
#include "view/op_decode.h"

namespace orvel {

std::optional<std::string> ring_key_bytes(const KeyRing& ring, std::string_view key_id) {
  const Ed25519PublicKey* key = ring.find(key_id);
  if (!key) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(key->bytes.data()), key->bytes.size());
}

namespace {

size_t permits(unsigned parallel) {
  // Raising the core count to at least 2 before subtracting keeps one permit on a single core; 8
  // cores give 7.
  if (parallel == 0) parallel = std::max(2u, usable_cores()) - 1;
  return std::min<size_t>(parallel, size_t{1} << 20);
}

}  // namespace

EarlyChecker::EarlyChecker(std::shared_ptr<const KeyRingCell> key_ring, std::shared_ptr<PasskeyStoreSlot> passkey_store,
                           unsigned parallel)
    : key_ring_(std::move(key_ring)), passkey_store_(std::move(passkey_store)), slots_(permits(parallel)) {}

std::shared_ptr<const RequestPrecheck> EarlyChecker::prepare(const SequencerRequest& request) const {
  if (!request.author_sig) return nullptr;
  PermitGate::Hold permit(slots_);
  return check(request);
}

void EarlyChecker::prepare_then(SequencerRequest request, Then then, const std::function<bool()>& idle) const {
  if (!request.author_sig) {
    request.precheck = nullptr;
    then(std::move(request));
    return;
  }
  // The job keeps a plain pointer to this checker, which must therefore outlive it.
  slots_.run([this, request = std::move(request), then = std::move(then)]() mutable {
    try {
      request.precheck = check(request);
    } catch (...) {
      request.precheck = nullptr;
    }
    // Stays outside the try block, so the request moves on even after a failed check, and an
    // exception from the continuation is not mistaken for one.
    then(std::move(request));
  }, idle);
}

std::shared_ptr<const RequestPrecheck> EarlyChecker::check(const SequencerRequest& request) const {
  const Witness& witness = *request.author_sig;
  ContentHash digest = signed_digest(request.channel, request.payload);

  std::optional<std::string> key;
  // This outcome stands when no passkey store is attached or the store has no key for this channel
  // and id.
  Result<ContentHash, SignatureError> outcome = Err(SignatureError::unknown_key(witness.key_id));
  if (witness.scheme == kPasskeyScheme) {
    if (std::shared_ptr<const PasskeyKeySource> store = passkey_store_->load()) {
      key = store->passkey_public_key(request.channel, witness.key_id);
      if (key) {
        Status<SignatureError> checked = check_passkey_assertion(*key, digest, witness, request.relying_party.get());
        if (checked) {
          outcome = blake3_content_hash(*key);
        } else {
          outcome = Err(std::move(checked.error()));
        }
      }
    }
  } else {
    // One loaded handle serves both calls, so the recorded key and the verdict come from the same
    // ring even if the cell changes meanwhile.
    std::shared_ptr<const KeyRing> ring = key_ring_->load();
    key = ring_key_bytes(*ring, witness.key_id);
    outcome = verify_signature(*ring, digest, witness);
  }
  return std::make_shared<const EarlyCheck>(std::move(digest), std::move(key), std::move(outcome),
                                            decode_view_op(request.payload));
}

const EarlyCheck* early_check_of(const SequencerRequest& request) {
  const RequestPrecheck* precheck = request.precheck.get();
  // EarlyCheck is final: an exact type match is all a cast would find.
  if (!precheck || typeid(*precheck) != typeid(EarlyCheck)) return nullptr;
  return static_cast<const EarlyCheck*>(precheck);
}

}  // namespace orvel
