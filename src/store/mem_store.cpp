/*
 * Stores data as chunks plus a manifest that lists their hashes in order, all in one map keyed by
 * content hash. store_put sends the chunks and then the encoded manifest through put_blob, so the
 * hash it returns leads to the chunk list and from there to the bytes.
 */
#include "store/mem_store.h"

#include "common/json_writer.h"

namespace orvel {

std::string encode_manifest(const Manifest& m) {
  std::string out;
  // A size estimate only; it has no effect on the bytes written.
  out.reserve(96 + m.chunks.size() * 140);
  out += "{\"format_version\":";
  append_u64(out, m.format_version);
  out += ",\"params\":{\"min\":";
  append_u64(out, m.params.min);
  out += ",\"avg\":";
  append_u64(out, m.params.avg);
  out += ",\"max\":";
  append_u64(out, m.params.max);
  out += "},\"len\":";
  append_u64(out, m.len);
  out += ",\"chunks\":[";
  for (size_t i = 0; i < m.chunks.size(); ++i) {
    if (i) out.push_back(',');
    encode_content_hash(out, m.chunks[i]);
  }
  out += "]}";
  return out;
}

const std::string* MemStore::find(const ContentHash& hash) const {
  auto it = blobs_.find(hash);
  return it == blobs_.end() ? nullptr : &it->second;
}

ContentHash put_blob(MemStore& store, std::string_view bytes) {
  ContentHash hash = blake3_content_hash(bytes);
  // The bytes are copied only when the hash is new, because they may be a view into the caller's
  // data.
  if (store.blobs_.find(hash) == store.blobs_.end()) store.blobs_.emplace(hash, std::string(bytes));
  return hash;
}

Result<ContentHash, StoreError> store_put(MemStore& store, std::string_view data, ChunkParams params) {
  FastCdc chunker(params);
  Manifest manifest;
  manifest.params = params;
  manifest.len = data.size();
  for (std::string_view chunk : chunker.chunks(data)) manifest.chunks.push_back(put_blob(store, chunk));
  return put_blob(store, encode_manifest(manifest));
}

}  // namespace orvel
