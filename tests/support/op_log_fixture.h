// Small fixtures for op log tests: a scratch directory, entries that look like
// the sequencer's, logs written by hand, and whole-file reads.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "oplog/content_hash.h"
#include "oplog/op_entry.h"

namespace orvel::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// An entry shaped like the sequencer's: a SetRef op as payload and an Ed25519-sized author signature.
inline OpEntry sample_entry(uint64_t seq, std::optional<ContentHash> parent, size_t extra_payload = 0) {
  OpEntry e;
  e.format_version = 1;
  e.parent = std::move(parent);
  e.seq = seq;
  e.workspace = "ops/agent";
  e.payload = "{\"format_version\":1,\"kind\":{\"SetRef\":{\"name\":\"refs/heads/main\",\"commit\":{\"codec\":17,"
              "\"digest\":[" + std::to_string(seq % 256) + ",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]},"
              "\"prev\":null}}}";
  e.payload.append(extra_payload, 'x');
  Witness sig;
  sig.key_id = "1e-" + std::string(64, 'a');
  sig.signature = std::string(64, static_cast<char>(seq % 251));
  e.author_sig = sig;
  return e;
}

inline std::string line_of(const OpEntry& e) { return encode_op_entry(e) + "\n"; }

// A well-formed chained log of `n` records, each payload `extra_payload`
// bytes longer than sample_entry's own; `entries` receives them.
inline std::string chained_log(uint64_t n, std::vector<OpEntry>* entries = nullptr, size_t extra_payload = 0) {
  std::string bytes;
  std::optional<ContentHash> parent;
  for (uint64_t i = 0; i < n; ++i) {
    OpEntry e = sample_entry(i, parent, extra_payload);
    bytes += line_of(e);
    parent = entry_hash(e);
    if (entries) entries->push_back(std::move(e));
  }
  return bytes;
}

inline mode_t file_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace orvel::testing
