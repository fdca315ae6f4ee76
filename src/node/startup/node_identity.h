// The node's identity: its Ed25519 key and the pinned fingerprint, both in
// the data directory `<root>/.orvel`, loaded under the single-writer lock.
//
//   node.key          exactly 32 bytes, the Ed25519 secret seed, no encoding;
//                     mode 0600; created once, when it does not exist.
//   node.fingerprint  the key id of the node's public key and a newline,
//                     "1e-" and 64 lower-case hex digits (the digest text of
//                     the BLAKE3 ContentHash of the 32-byte public key); read
//                     back trimmed; pinned at the first start.
//
// A fingerprint that differs from the loaded key refuses the start: the log
// was almost certainly moved without its key. Deleting node.fingerprint is
// the operator's way to accept a new key.
#pragma once

#include <string>

#include "common/file_system.h"
#include "common/result.h"
#include "oplog/signatures.h"

namespace orvel {

struct NodeIdentity {
  NodeKeyPair keys;         // the node's signing key
  std::string fingerprint;  // keys.key_id(), as pinned in node.fingerprint
};

// Loads node.key, creating it only when it does not exist (any other failure
// to look at or read it ends the start, so the identity never changes by
// accident), then checks or pins node.fingerprint. Failures are their
// messages: "node.key must be 32 bytes", the identity-changed text, or the
// system's description of an I/O error.
Result<NodeIdentity, std::string> load_node_identity(const std::string& data_dir, FileSystem& fs = real_file_system());

}  // namespace orvel
