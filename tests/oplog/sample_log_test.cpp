// samples/ops.jsonl, the small log that run.sh verifies, is generated here:
// three SetRef ops on refs/heads/main, each signed with the Ed25519 key of a
// fixed sample seed (32 bytes of 0x07) over its signed digest. The test fails
// when the committed file differs from what this generator writes; run it
// with ORVEL_REGENERATE_SAMPLES=1 to rewrite the file.
#include <sodium.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "oplog/log_verify.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

std::string sample_log_path() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "samples" / "ops.jsonl")
      .string();
}

// The digest text of BLAKE3 over ["<channel>",[payload bytes]], the message every signature covers.
std::string signed_message(const std::string& channel, const std::string& payload) {
  std::string pair = "[";
  append_json_string(pair, channel);
  pair += ",";
  append_byte_list(pair, payload);
  pair += "]";
  return digest_text(blake3_content_hash(pair));
}

std::string generate_sample_log() {
  if (sodium_init() < 0) std::abort();
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), 7);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  const std::string key_id = digest_text(blake3_content_hash(std::string(reinterpret_cast<char*>(pk), sizeof pk)));

  const std::string channel = "ops/alice";
  std::string log;
  std::optional<ContentHash> parent;
  std::string prev_commit = "null";
  for (uint64_t seq = 0; seq < 3; ++seq) {
    std::string commit_digest;
    for (int i = 0; i < 20; ++i) commit_digest.push_back(static_cast<char>(seq * 20 + static_cast<uint64_t>(i) + 1));
    std::string commit;
    encode_content_hash(commit, ContentHash{kCodecGitSha1, commit_digest});
    OpEntry e;
    e.parent = parent;
    e.seq = seq;
    e.workspace = channel;
    e.payload = "{\"format_version\":1,\"kind\":{\"SetRef\":{\"name\":\"refs/heads/main\",\"commit\":" + commit +
                ",\"prev\":" + prev_commit + "}}}";
    const std::string message = signed_message(channel, e.payload);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    e.author_sig = Witness{key_id, std::string(reinterpret_cast<char*>(sig), sizeof sig), {}, {}, {}, {}};
    log += encode_op_entry(e) + "\n";
    parent = entry_hash(e);
    prev_commit = commit;
  }
  return log;
}

TEST(SampleLog, IsCurrentAndVerifies) {
  const std::string path = sample_log_path();
  const std::string expected = generate_sample_log();
  const char* regenerate = std::getenv("ORVEL_REGENERATE_SAMPLES");
  if (regenerate && std::string(regenerate) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::write_file(path, expected);
  }
  ASSERT_EQ(testing::read_file(path), expected) << path << " is stale; rerun with ORVEL_REGENERATE_SAMPLES=1";
  Result<LogVerifyReport, OpLogError> report = verify_log_file(path);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->records, 3u);
  EXPECT_FALSE(report->refusal);
  EXPECT_EQ(report->tail_bytes, 0u);
}

}  // namespace
}  // namespace orvel
