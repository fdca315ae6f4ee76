// A running platform for the read documents' tests: start_sequencer over a
// real op log in a scratch directory, the node key of seed byte 1, and a
// trusted-keys file naming alice (seed 2, as alice/cli), bob (3) and carol (4). Ops land
// through the sequencer handle exactly as submitted ops do.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "node/platform/decider_fixture.h"
#include "node/platform/platform_state.h"
#include "oplog/file_op_log.h"
#include "oplog/trusted_keys.h"

namespace orvel::testing {

class ViewRig {
 public:
  ViewRig() : node(1), alice(2), bob(3), carol(4) {
    keys_file = dir.file("keys");
    write_file(keys_file, "alice/cli " + alice.public_hex() + "\n" + bob.public_hex() + "\n" + carol.public_hex() + "\n");
    KeyRing ring;
    auto parsed = parse_trusted_keys(keys_file);
    if (parsed) {
      for (const TrustedKey& k : *parsed) (void)register_key(ring, k.public_key);
    }
    auto log = open_op_log(dir.file("ops.jsonl"));
    if (!log) std::abort();
    auto started = start_sequencer(std::move(ring), std::move(*log), node.keys(), keys_file, std::nullopt);
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    platform = std::make_unique<PlatformState>(std::move(*started));
  }

  // Lands the op or fails the test with the refusal.
  void land(std::string channel, OpKind kind, const Signer& signer) {
    ViewOp op = view_op(std::move(kind));
    SequencerRequest r = signed_request(std::move(channel), op, signer);
    SequencerReply reply = submit_to_sequencer(*platform->handle, r.channel, r.payload, r.author_sig);
    if (const auto* refused = reply.as_refused()) ADD_FAILURE() << refused->text;
  }

  ScratchDir dir;
  Signer node, alice, bob, carol;
  std::string keys_file;
  std::unique_ptr<PlatformState> platform;
};

}  // namespace orvel::testing
