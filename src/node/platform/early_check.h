// The admission check's work that needs nothing but a request's bytes and a
// public key, done on the submitting thread before the request is queued.
//
// Checking a signature is the most expensive step of the admission check.
// EarlyChecker (the node's RequestPreparer) does it on each submitting thread,
// so the checks of many submitters run in parallel, against the key ring in
// force at that moment (Ed25519) or the passkey the accounts store gives
// (scheme 2). It also computes the signed digest and decodes the payload, both
// pure functions of the request's bytes.
//
// At most one check fewer than the process has cores (usable_cores: those its
// affinity mask allows) runs at once, whatever the number of submitters: the
// sequencer thread, which every op waits for, keeps a core of its own instead
// of a 1/n share among n busy submitters. The cap is a PermitGate. A single
// submission (prepare_then) is checked on its submitting thread when a check
// may start at once; otherwise it is handed to the gate's threads, which
// check queued submissions in arrival order and queue each one for the
// sequencer, so its submitter sleeps only until its reply. prepare (the
// members of a submitted batch) waits its turn at the gate.
//
// The decider reuses a signature outcome only when, at its own step, the key
// it would check against is the very key the early check used: the same 32
// bytes for the witness's key id in the ring then in force, or the same
// passkey bytes from the store. Otherwise it checks again in that step's
// place. Every answer, and the order of the steps that give it, is the same
// as without the early check.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/permit_gate.h"
#include "common/result.h"
#include "node/platform/platform_cells.h"
#include "oplog/content_hash.h"
#include "oplog/signatures.h"
#include "sequencer/sequencer_handle.h"
#include "sequencer/sequencer_request.h"
#include "view/view_error.h"
#include "view/view_op.h"

namespace orvel {

struct EarlyCheck final : RequestPrecheck {
  EarlyCheck(ContentHash digest, std::optional<std::string> key, Result<ContentHash, SignatureError> outcome,
             Result<ViewOp, ViewError> decoded)
      : signed_digest(std::move(digest)),
        checked_key(std::move(key)),
        signature(std::move(outcome)),
        op(std::move(decoded)) {}

  ContentHash signed_digest;  // of the request's (channel, payload)
  // The public key the signature was checked against: the ring's 32 bytes for
  // the witness's key id, or the passkey's bytes; absent when there was none.
  std::optional<std::string> checked_key;
  Result<ContentHash, SignatureError> signature;  // the signer's key id, or why not
  Result<ViewOp, ViewError> op;                    // decode_view_op of the payload
};

class EarlyChecker final : public RequestPreparer {
 public:
  // `parallel`: how many checks may run at once; 0 is one fewer than the
  // process's usable cores (at least one).
  EarlyChecker(std::shared_ptr<const KeyRingCell> key_ring, std::shared_ptr<PasskeyStoreSlot> passkey_store,
               unsigned parallel = 0);

  // Nothing for an unsigned request (the decider refuses it before any check).
  std::shared_ptr<const RequestPrecheck> prepare(const SequencerRequest& request) const override;
  // A check that throws leaves the precheck empty: the decider then checks
  // in its own step, with the same answer.
  // A submitter whose check ran here goes on checking queued submissions
  // while it waits for its own reply.
  void prepare_then(SequencerRequest request, Then then, const std::function<bool()>& idle) const override;

 private:
  // prepare's work, with a permit already held.
  std::shared_ptr<const RequestPrecheck> check(const SequencerRequest& request) const;

  std::shared_ptr<const KeyRingCell> key_ring_;
  std::shared_ptr<PasskeyStoreSlot> passkey_store_;
  mutable PermitGate slots_;  // one permit per check that may run
};

// The early check of a request, when it carries one made by EarlyChecker.
const EarlyCheck* early_check_of(const SequencerRequest& request);

// The ring's bytes for a key id as a string, or nothing.
std::optional<std::string> ring_key_bytes(const KeyRing& ring, std::string_view key_id);

}  // namespace orvel
