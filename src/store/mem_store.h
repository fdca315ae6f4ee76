// MemStore: byte strings kept by the BLAKE3 digest of their content.
//
// A blob is cut into content-defined chunks (fastcdc.h); every chunk is stored
// under its own digest, and the blob's Manifest, encoded as below, is stored as
// one more blob. The manifest's digest names the whole blob, so equal content
// gets the same name whoever stores it, and chunks shared between blobs are
// stored once. Entries are never replaced or removed.
//
// Manifest bytes (compact JSON, members in this order, no white space):
//   {"format_version":1,"params":{"min":4096,"avg":16384,"max":65536},"len":5,
//    "chunks":[{"codec":30,"digest":[12,200,...]}]}                  (one line)
// Empty data has `len` 0 and `chunks` [].
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "oplog/content_hash.h"
#include "store/fastcdc.h"
#include "store/store_error.h"

namespace orvel {

struct Manifest {
  uint32_t format_version = 1;
  ChunkParams params;
  uint64_t len = 0;
  std::vector<ContentHash> chunks;
  bool operator==(const Manifest&) const = default;
};

// The stored form above. Never fails.
std::string encode_manifest(const Manifest& m);

// One owner at a time; takes no lock.
class MemStore {
 public:
  MemStore() = default;

  size_t size() const { return blobs_.size(); }
  // The bytes stored under `hash`, or nullptr.
  const std::string* find(const ContentHash& hash) const;

 private:
  friend ContentHash put_blob(MemStore& store, std::string_view bytes);
  std::unordered_map<ContentHash, std::string, ContentHashHasher> blobs_;
};

// Stores `bytes` under their BLAKE3 ContentHash unless that digest is already
// present (the store is then left as it was); returns the digest.
ContentHash put_blob(MemStore& store, std::string_view bytes);

// Cuts `data` with the chunker, stores each chunk and then the manifest, and
// returns the manifest's digest. Never an error for the in-memory store.
// Parameters the chunker does not accept stop the process.
Result<ContentHash, StoreError> store_put(MemStore& store, std::string_view data, ChunkParams params);

}  // namespace orvel
