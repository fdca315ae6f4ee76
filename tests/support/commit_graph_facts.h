// What git's commit-graph of a bare repository holds, read from its files:
// the layers (objects/info/commit-graphs/commit-graph-chain, or the single
// objects/info/commit-graph), the commits in each (the last entry of the
// OIDF fan-out), and whether each carries changed-path filters (the BIDX and
// BDAT chunks).
//
// A graph file begins "CGPH", version, hash version, the chunk count C and
// the base-graph count; then C+1 chunk entries of a 4-byte id and an 8-byte
// big-endian offset; the OIDF chunk is 256 big-endian 4-byte counts.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orvel::testing {

struct CommitGraphFacts {
  size_t layers = 0;
  uint64_t commits = 0;
  bool every_layer_has_changed_paths = false;
};

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint64_t big_endian(const std::string& bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < bytes.size(); ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Empty facts (no layer) when the repository has no graph.
inline CommitGraphFacts commit_graph_facts(const std::string& repo_dir) {
  std::vector<std::string> files;
  const std::string chain = read_whole(repo_dir + "/objects/info/commit-graphs/commit-graph-chain");
  std::istringstream lines(chain);
  for (std::string hash; std::getline(lines, hash);) {
    if (!hash.empty()) files.push_back(repo_dir + "/objects/info/commit-graphs/graph-" + hash + ".graph");
  }
  if (files.empty()) {
    const std::string single = repo_dir + "/objects/info/commit-graph";
    if (!read_whole(single).empty()) files.push_back(single);
  }
  CommitGraphFacts facts;
  facts.every_layer_has_changed_paths = !files.empty();
  for (const std::string& file : files) {
    const std::string bytes = read_whole(file);
    if (bytes.size() < 8 || bytes.compare(0, 4, "CGPH") != 0) return CommitGraphFacts{};
    ++facts.layers;
    const size_t chunks = static_cast<unsigned char>(bytes[6]);
    bool bidx = false, bdat = false;
    for (size_t c = 0; c < chunks; ++c) {
      const size_t entry = 8 + c * 12;
      const std::string id = bytes.substr(entry, 4);
      const uint64_t offset = big_endian(bytes, entry + 4, 8);
      if (id == "OIDF") facts.commits += big_endian(bytes, offset + 255 * 4, 4);
      bidx = bidx || id == "BIDX";
      bdat = bdat || id == "BDAT";
    }
    facts.every_layer_has_changed_paths = facts.every_layer_has_changed_paths && bidx && bdat;
  }
  return facts;
}

}  // namespace orvel::testing
