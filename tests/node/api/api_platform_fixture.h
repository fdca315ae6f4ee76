// A running platform in the test process for the signed-op endpoints and log
// paging: start_sequencer over a real op log in a scratch directory, two
// trusted client keys ("ops/agent" and "ops/bob"), and helpers that build
// signed envelopes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "node/platform/platform_state.h"
#include "oplog/file_op_log.h"
#include "view/op_encode.h"

namespace orvel::testing {

class ApiPlatform {
 public:
  // `window_capacity` shrinks the window of recent entries so that tests can
  // push entries out of it with a handful of ops.
  // `fs` carries the op log's I/O (a FaultFileSystem fails it on demand) and
  // must outlive the platform.
  explicit ApiPlatform(uint64_t window_capacity = kRecentEntriesCapacity, FileSystem& fs = real_file_system())
      : node(1), client(2), bob(3) {
    keys_file = dir.file("keys");
    write_file(keys_file, "ops/agent " + client.public_hex() + "\nops/bob " + bob.public_hex() + "\n");
    log_path = dir.file("ops.jsonl");
    auto log = open_op_log(log_path, fs);
    if (!log) std::abort();
    KeyRing ring;
    (void)register_key(ring, client.public_key());
    (void)register_key(ring, bob.public_key());
    auto started = start_sequencer(std::move(ring), std::move(*log), node.keys(), keys_file, std::nullopt);
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    platform = std::make_unique<PlatformState>(std::move(*started));
    platform->op_log_path = log_path;
    if (window_capacity != kRecentEntriesCapacity) {
      std::lock_guard<std::mutex> hold(platform->cells.window->mutex);
      platform->cells.window->window = RecentEntriesWindow(0, window_capacity);
    }
  }

  // The envelope of a client-signed op.
  nlohmann::json envelope(const ViewOp& op, const std::string& channel = "ops/agent") const {
    return envelope_by(client, op, channel);
  }
  // The envelope of an op signed by `signer` on `channel`.
  nlohmann::json envelope_by(const Signer& signer, const ViewOp& op, const std::string& channel) const {
    std::string payload = encode_view_op(op);
    Witness w = signer.sign(channel, payload);
    return {{"channel", channel},
            {"payload_hex", hex_lower(payload)},
            {"key_id", w.key_id},
            {"signature_hex", hex_lower(w.signature)}};
  }

  // The n-th move of the client's ref, each one's prev the one before.
  nlohmann::json ref_move(unsigned n) const {
    std::optional<ContentHash> prev;
    if (n > 0) prev = commit_id(n - 1);
    return envelope(view_op(op::SetRef{"team/app.git:refs/heads/main", commit_id(n), prev}));
  }

  ScratchDir dir;
  Signer node;
  Signer client;
  Signer bob;  // a second client, bound to "ops/bob"
  std::string keys_file;
  std::string log_path;
  std::unique_ptr<PlatformState> platform;
};

}  // namespace orvel::testing
