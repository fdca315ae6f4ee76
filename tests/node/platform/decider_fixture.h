// Fixtures for the decider's tests: signers with real Ed25519 keys, a
// NodeDecider over its own cells in a scratch directory (trusted-keys,
// protected-refs and ACL files written by the test), and an in-memory log
// that the tests land ops on through check and apply, as the sequencer does.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/early_check.h"
#include "node/hooks/hook_queue.h"
#include "node/platform/node_decider.h"
#include "node/platform/platform_cells.h"
#include "node/platform/refusal.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "oplog/op_log_store.h"
#include "oplog/signatures.h"
#include "oplog/trusted_keys.h"
#include "support/op_log_fixture.h"
#include "view/op_encode.h"
#include "view/view_op.h"

namespace orvel::testing {

// An Ed25519 key pair from a seed of 32 equal bytes.
class Signer {
 public:
  explicit Signer(uint8_t seed_byte) : keys_(node_signing_key(std::string(32, static_cast<char>(seed_byte)))) {}
  const NodeKeyPair& keys() const { return keys_; }
  const ContentHash& key_hash() const { return keys_.key_hash(); }
  const std::string& key_id() const { return keys_.key_id(); }
  std::string public_key() const { return std::string(keys_.public_key()); }
  std::string public_hex() const {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : keys_.public_key()) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }
  Witness sign(std::string_view channel, std::string_view payload) const {
    return sign_payload(keys_, channel, payload);
  }

 private:
  NodeKeyPair keys_;
};

// The JSON body of POST /api/submit carrying `op` signed by `signer` on `channel`.
inline std::string submit_envelope(const Signer& signer, const std::string& channel, const ViewOp& op) {
  const std::string payload = encode_view_op(op);
  const Witness w = signer.sign(channel, payload);
  return nlohmann::json{{"channel", channel},
                        {"payload_hex", hex_lower(payload)},
                        {"key_id", w.key_id},
                        {"signature_hex", hex_lower(w.signature)}}
      .dump();
}

// The ref most decider tests move.
inline constexpr const char* kMain = "acme/site.git:refs/heads/main";

// A signer no test trusts unless it registers the key itself.
inline const Signer& dave() {
  static const Signer s(5);
  return s;
}

inline ViewOp view_op(OpKind kind) {
  ViewOp op;
  op.kind = std::move(kind);
  return op;
}

inline SequencerRequest signed_request(std::string channel, const ViewOp& op, const Signer& signer) {
  std::string payload = encode_view_op(op);
  Witness w = signer.sign(channel, payload);
  return SequencerRequest{std::move(channel), std::move(payload), std::move(w)};
}

// A git SHA-1 commit id from a number.
inline ContentHash commit_id(unsigned n) {
  std::string d(20, '\0');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((n * 37 + i * 11 + 3) & 0xff);
  return ContentHash{kCodecGitSha1, d};
}

// "ok", or the refusal text of a check.
inline std::string outcome(const Status<std::string>& s) { return s ? std::string("ok") : s.error(); }

// The code of a refusal text ("ok" stays "ok").
inline std::string refusal_code_of(const std::string& text) {
  return text == "ok" ? text : refusal_from_text(text).code;
}

// Replaces every "{NAME}" in `text` with its value.
inline std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// A real webhook queue installed in a hook-sender slot; the test drains what
// reached it.
class HookTap {
 public:
  explicit HookTap(HookSenderSlot& slot) {
    auto [sender, receiver] = make_hook_queue();
    dropped_ = sender.dropped();
    slot.install(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  // Every event queued so far, in order, after those drained before.
  const std::vector<HookEvent>& events() {
    while (true) {
      HookReceipt r = receiver_->receive_until(std::chrono::steady_clock::now());
      auto* event = std::get_if<HookEvent>(&r);
      if (!event) break;
      events_.push_back(std::move(*event));
    }
    return events_;
  }
  uint64_t dropped() const { return dropped_->load(); }

 private:
  std::optional<HookReceiver> receiver_;
  HookDropCounter dropped_;
  std::vector<HookEvent> events_;
};

// The cells start_sequencer builds, over an empty view and a window of the
// given capacity.
inline PlatformCells fresh_cells(uint64_t window_capacity = kRecentEntriesCapacity) {
  PlatformCells cells;
  cells.view = std::make_shared<ViewCell>(MaterializedView{});
  cells.window = std::make_shared<WindowCell>(RecentEntriesWindow(0, window_capacity));
  cells.key_registry = std::make_shared<SharedKeyRegistry>(KeyRegistry::not_configured());
  cells.key_ring = std::make_shared<KeyRingCell>(std::make_shared<const KeyRing>());
  return cells;
}

// A NodeDecider over fresh cells, with a trusted-keys file in a scratch
// directory; ops land on an in-memory chain through check and apply.
class DeciderRig {
 public:
  explicit DeciderRig(uint64_t window_capacity = kRecentEntriesCapacity)
      : node(1), alice(2), bob(3), carol(4), cells(fresh_cells(window_capacity)) {
    keys_file = dir.file("keys");
    write_keys("ops/alice " + alice.public_hex() + "\n" + bob.public_hex() + "\n" + carol.public_hex() + "\n");
    auto parsed = parse_trusted_keys(keys_file);
    if (!parsed) std::abort();
    KeyRing ring;
    (void)register_key(ring, node.public_key());
    for (const TrustedKey& k : *parsed) (void)register_key(ring, k.public_key);
    cells.key_registry->replace(build_key_registry(*parsed));
    decider = std::make_unique<NodeDecider>(node.public_key(), keys_file, file_modification_time(keys_file),
                                            std::make_shared<const KeyRing>(std::move(ring)), cells);
    checker = std::make_unique<EarlyChecker>(cells.key_ring, cells.passkey_store);
  }

  // Writes the trusted-keys file and gives it a modification time no earlier
  // write had, so the decider sees the change whatever the clock's grain.
  void write_keys(const std::string& text) {
    write_file(keys_file, text);
    set_mtime(keys_file);
  }
  void set_mtime(const std::string& path) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 1700000000 + (mtime_tick_++);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string check(const SequencerRequest& request) { return outcome(decider->check_submission(request)); }

  // Checks the request (which must pass), appends it to the chain and applies it.
  uint64_t land(SequencerRequest request) {
    Status<std::string> checked = decider->check_submission(request);
    if (!checked) {
      ADD_FAILURE() << "setup op refused: " << checked.error();
      return 0;
    }
    return append_and_apply(std::move(request));
  }
  uint64_t land(std::string channel, OpKind kind, const Signer& signer) {
    return land(signed_request(std::move(channel), view_op(std::move(kind)), signer));
  }
  // Appends and applies without a check first, as replay would.
  uint64_t apply_unchecked(std::string channel, OpKind kind, const Signer& signer) {
    return append_and_apply(signed_request(std::move(channel), view_op(std::move(kind)), signer));
  }
  uint64_t append_and_apply(SequencerRequest request) {
    OpEntry entry;
    entry.parent = head;
    entry.seq = entries.size();
    entry.workspace = std::move(request.channel);
    entry.payload = std::move(request.payload);
    entry.author_sig = std::move(request.author_sig);
    ContentHash hash = entry_hash(entry);
    decider->apply_landed_op(entry, hash);
    head = hash;
    entries.push_back(std::move(entry));
    return entries.back().seq;
  }
  // Tells the decider that everything landed so far is durable.
  void make_durable() {
    std::vector<LandedEntry> landed;
    for (uint64_t s = durable_; s < entries.size(); ++s) landed.push_back(LandedEntry{s, entry_hash(entries[s])});
    durable_ = entries.size();
    if (!landed.empty()) decider->after_durable(landed);
  }

  // A scope naming this node and the newest entry.
  OpScope scope() const { return OpScope{node.key_hash(), head}; }

  ScratchDir dir;
  Signer node, alice, bob, carol;
  std::string keys_file;
  PlatformCells cells;
  std::unique_ptr<NodeDecider> decider;
  std::unique_ptr<EarlyChecker> checker;
  std::vector<OpEntry> entries;
  std::optional<ContentHash> head;

 private:
  uint64_t mtime_tick_ = 0;
  uint64_t durable_ = 0;
};

}  // namespace orvel::testing
