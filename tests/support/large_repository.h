// A served repository large enough that a clone of it outlasts every
// buffer between git and its client, and the pieces of a whole clone
// spoken by hand: the request that asks for it, and the gits serving it.
//
//   const std::string want = make_large_repository(dir, root, 16);   // root/team/big.git
//   send(fd, upload_pack_request(port, want));
//   processes_in(root + "/team/big.git", "upload-pack")
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/resident_memory.h"

namespace orvel::testing {

// `size` bytes that do not compress, the same for the same seed.
inline std::string incompressible_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// A served repository whose one commit holds `megabytes` of bytes that do
// not compress, packed, so that every clone streams that much and git's
// pack-objects only copies it. Returns the commit.
inline std::string make_large_repository(ScratchDir& dir, const std::string& root, int megabytes) {
  const std::string work = dir.file("work");
  EXPECT_EQ(git("", {"init", "-q", work}).status, 0);
  std::ofstream(work + "/noise.bin", std::ios::binary) << incompressible_bytes(static_cast<size_t>(megabytes) << 20, 74);
  EXPECT_EQ(git(work, {"add", "-A"}).status, 0);
  EXPECT_EQ(git(work, {"commit", "-q", "-m", "noise"}).status, 0);
  const std::string bare = root + "/team/big.git";
  EXPECT_EQ(git("", {"clone", "-q", "--bare", work, bare}).status, 0);
  EXPECT_EQ(git(bare, {"repack", "-q", "-a", "-d"}).status, 0);
  return git_out(bare, {"rev-parse", "refs/heads/main"});
}

// A whole clone's negotiation for `want`: git-upload-pack's stateless
// request, without side-band, so the pack follows the NAK as it is.
inline std::string upload_pack_request(uint16_t port, const std::string& want) {
  const std::string body = "0032want " + want + "\n" + "0000" + "0009done\n";
  return "POST /team/big.git/git-upload-pack HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/x-git-upload-pack-request\r\n"
         "Accept: application/x-git-upload-pack-result\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The processes whose working directory is `dir` and whose command line
// holds `word` (git enters the repository it serves).
inline int processes_in(const std::string& dir, const std::string& word) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  int count = 0;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "cwd", link_ec) != real || link_ec) continue;
    const std::string cmdline = proc_text_at(it->path() / "cmdline");
    if (cmdline.find(word) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace orvel::testing
