/*
 * Computes the small pieces that report sections share: a ratio in basis points, a text digest of
 * raw input bytes, and the JSON triple that describes one input.
 */
#include "node/governance/evaluation_section.h"

#include "oplog/content_hash.h"

namespace orvel {

uint64_t share_basis_points(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  // 1 of 3 is 10000 / 3 = 3333; the remainder is dropped.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(part) * 10000u / whole);
}

std::string input_snapshot_hash(std::string_view bytes) { return digest_text(blake3_content_hash(bytes)); }

nlohmann::json input_descriptor(bool configured, bool available, const std::optional<std::string>& snapshot_hash) {
  nlohmann::json d = nlohmann::json::object();
  d["configured"] = configured;
  d["available"] = available;
  d["snapshot_hash"] = snapshot_hash ? nlohmann::json(*snapshot_hash) : nlohmann::json(nullptr);
  return d;
}

}  // namespace orvel
