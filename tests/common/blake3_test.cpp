/*
 * Checks BLAKE3 digests against three references: a table of known vectors, the b3sum program when
 * it is installed, and the portable backend. Inputs come from fixed formulas or seeded generators,
 * so a failing length can be reproduced. The same bytes go through the one-shot, incremental and
 * many-input calls, whose digests must agree however the input is split or grouped. The backend
 * choice is shared by the whole process, so tests that change it hold a BackendGuard, and expected
 * values meant to be portable are computed after selecting that backend.
 */
#include "common/blake3.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/blake3_backend.h"
#include "common/hex.h"

extern char** environ;

namespace orvel {
namespace {

using blake3_backend::Kind;

std::string digest_hex(std::string_view bytes) {
  auto d = blake3_digest(bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Takes the hasher as const, so reading a digest must leave its state unchanged; several tests
// read one hasher more than once.
std::string hasher_hex(const Blake3& h) {
  uint8_t out[Blake3::kOutLen];
  h.finalize(out);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// The input of the official test vectors: byte i is i % 251.
std::string vector_input(size_t len) {
  std::string s(len, '\0');
  // The pattern repeats every 251 bytes, not every power of two, so neighbouring 1024-byte chunks
  // differ: byte 250 is 250, byte 251 is 0, and the second chunk starts with 1024 % 251 = 20.
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string random_bytes(size_t len, uint32_t seed) {
  // The C++ standard fixes the output of mt19937 for a given seed, so the same length and seed
  // give the same bytes on any platform.
  std::mt19937 rng(seed);
  std::string s(len, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// ---------------------------------------------------------------------------
// b3sum as an oracle, run as a child process with an explicit argv.

std::optional<std::string> find_b3sum() {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  // The bound is inclusive so that an empty entry after a trailing colon is still visited. For
  // "/bin:" the first pass tries /bin, then `at` is 5, equal to the size, and the second pass
  // yields an empty entry.
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    // An empty PATH entry means the current directory by POSIX convention.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/b3sum";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

// Owns one temporary directory and the files written through it. The destructor unlinks the files
// first because rmdir removes only an empty directory; copying is disabled so that two objects
// never clean up the same path.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/blake3_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
    // null.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // On failure path_ stays empty, which ok() reports and which makes the destructor skip rmdir.
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    for (const auto& f : files_) ::unlink(f.c_str());
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }

  // Writes bytes to a new file in the directory and returns its path.
  std::string write(const std::string& name, std::string_view bytes) {
    std::string file = path_ + "/" + name;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    // Recorded before any byte is written, so a file left incomplete by a failed write is removed
    // as well.
    files_.push_back(file);
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may accept fewer bytes than asked, so the loop goes on from `done` until the whole
      // input is on disk.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return {};
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return file;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Runs `b3sum --no-names FILE` and returns its output without the newline,
// or an error text starting with "error:".
std::string run_b3sum(const std::string& b3sum, const std::string& file) {
  int pipefd[2];
  // Both ends close on exec, so the child keeps only the copy that dup2 places on its standard
  // output, which does not inherit that flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return "error: pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  // argv takes pointers to mutable characters, so the arguments are held in local strings that
  // live until the spawn call returns.
  std::string arg0 = b3sum, arg1 = "--no-names", arg2 = file;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number directly, which is why strerror is given rc and not
  // errno.
  int rc = ::posix_spawn(&pid, b3sum.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::string("error: posix_spawn: ") + std::strerror(rc);
  }
  std::string out;
  char buf[256];
  // Reads until end of file. That arrives only once every write end is closed, so the parent has
  // to close its own copy before this loop.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; a child blocked on a full pipe would otherwise never
  // exit. The loop repeats only when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string err = "error: b3sum failed: ";
    err += out;
    return err;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Gives each oracle test a located b3sum and a fresh temporary directory. When the program is
// absent, the skip in SetUp keeps the test body from running, so b3sum_ is never used empty.
class Blake3Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = find_b3sum();
    if (!found) GTEST_SKIP() << "b3sum not found on PATH (Debian package b3sum); skipping oracle comparison";
    b3sum_ = *found;
    ASSERT_TRUE(dir_.ok()) << "could not create a temporary directory";
  }

  std::string oracle(std::string_view bytes) {
    std::string name = "input";
    // The counter gives each input of a test its own file name.
    name += std::to_string(counter_++);
    std::string file = dir_.write(name, bytes);
    // Failures come back as text, which cannot equal a hex digest, so the caller's comparison
    // fails and prints the reason.
    if (file.empty()) return "error: could not write temp file";
    return run_b3sum(b3sum_, file);
  }

  std::string b3sum_;
  TempDir dir_;
  int counter_ = 0;
};

// ---------------------------------------------------------------------------
// Official test vectors (test_vectors.json: input byte i = i % 251; the
// unkeyed "hash" field, first 32 bytes). Empty, 1 and 1023 are the values of
// the published file; all of them agree with b3sum 1.2.0, and the
// Blake3Oracle.OfficialVectorLengths test re-checks them against b3sum.

struct Vector {
  size_t len;
  const char* hex;
};

// BLAKE3 hashes chunks of 1024 bytes and joins them in a binary tree, so most lengths come in
// pairs around a chunk edge: 2048 is two full chunks and 2049 starts a third. 31744 is 31 chunks
// and 102400 is 100, both trees that are not perfectly balanced.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3, EmptyInput) {
  EXPECT_EQ(digest_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  Blake3 h;
  EXPECT_EQ(hasher_hex(h), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // An empty update with a null pointer must be accepted and must leave the digest as it was.
  h.update(nullptr, 0);
  EXPECT_EQ(hasher_hex(h), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, Abc) {
  EXPECT_EQ(digest_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, OfficialVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(digest_hex(vector_input(v.len)), v.hex) << "length " << v.len;
  }
}

TEST(Blake3, FinalizeIsRepeatable) {
  Blake3 h;
  h.update(vector_input(5000));
  // The second call would differ if finalize consumed or padded the hasher's own state.
  EXPECT_EQ(hasher_hex(h), hasher_hex(h));
  EXPECT_EQ(hasher_hex(h), digest_hex(vector_input(5000)));
}

// Feeds `data` in pieces whose sizes cycle through `pieces`.
std::string incremental_hex(std::string_view data, const std::vector<size_t>& pieces) {
  Blake3 h;
  size_t at = 0, i = 0;
  while (at < data.size()) {
    // The list must hold at least one nonzero size, or `at` never advances. Zeros between others
    // give empty updates: 10 bytes with pieces 0 and 7 are fed as 0, 7, 0 and then 3, the last one
    // cut to what is left.
    size_t n = pieces[i++ % pieces.size()];
    if (n > data.size() - at) n = data.size() - at;
    h.update(data.data() + at, n);
    at += n;
  }
  return hasher_hex(h);
}

TEST(Blake3, IncrementalEqualsOneShot) {
  // Sizes lie on and beside the 64-byte block and the 1024-byte chunk, and the mixed patterns
  // shift the alignment from one update to the next.
  const std::vector<std::vector<size_t>> patterns = {
      {1},         {63},          {65},        {64},        {63, 65},         {1023},   {1024},
      {1025},      {1, 1023},     {1024, 1},   {2047},      {3, 4096, 5, 64}, {100000}, {0, 7},
      {65, 2049},  {8193, 1},     {17, 31},    {64 * 1024}, {64 * 1024 + 3},  {511, 513}};
  for (size_t len : {0, 1, 63, 64, 65, 127, 128, 1023, 1024, 1025, 2047, 2048, 2049, 3072, 4097, 8193,
                     16385, 65536, 65537, 100000, 140001}) {
    const std::string data = random_bytes(len, static_cast<uint32_t>(len) + 1);
    const std::string expect = digest_hex(data);
    for (const auto& p : patterns) {
      EXPECT_EQ(incremental_hex(data, p), expect) << "length " << len << " first piece " << p[0];
    }
  }
}

TEST(Blake3, IncrementalRandomSplits) {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 200; ++iter) {
    size_t len = rng() % 20000;
    const std::string data = random_bytes(len, static_cast<uint32_t>(iter));
    std::vector<size_t> pieces;
    for (int i = 0; i < 12; ++i) {
      // Mostly small pieces, sometimes chunk-sized or larger.
      switch (rng() % 4) {
        case 0: pieces.push_back(rng() % 70); break;
        // Gives one to three chunks, less a byte, exact, or plus a byte: from 1023 up to 3073.
        case 1: pieces.push_back(1024 * (1 + rng() % 3) + rng() % 3 - 1); break;
        case 2: pieces.push_back(rng() % 3000); break;
        // Whole blocks, from 0 to 19 of them, so a size of 0 also tests an empty update.
        default: pieces.push_back(64 * (rng() % 20)); break;
      }
    }
    pieces.push_back(1);  // guarantees progress
    EXPECT_EQ(incremental_hex(data, pieces), digest_hex(data)) << "iteration " << iter;
  }
}

// Incremental updates that cross chunk and subtree boundaries at many offsets,
// including a large update that starts mid-tree (unaligned chunk counter).
TEST(Blake3, IncrementalPrefixThenBulk) {
  // 300 full chunks and 17 bytes more. After a prefix of 3 * 1024 + 5, the bulk update starts five
  // bytes into the fourth chunk, so that chunk must be completed before whole subtrees can be
  // hashed.
  const std::string data = random_bytes(300 * 1024 + 17, 99);
  const std::string expect = digest_hex(data);
  for (size_t prefix : {size_t{1}, size_t{64}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{3 * 1024},
                        size_t{3 * 1024 + 5}, size_t{7 * 1024 + 1023}, size_t{64 * 1024}, size_t{96 * 1024 + 1}}) {
    Blake3 h;
    h.update(data.data(), prefix);
    h.update(data.data() + prefix, data.size() - prefix);
    EXPECT_EQ(hasher_hex(h), expect) << "prefix " << prefix;
  }
}

// ---------------------------------------------------------------------------
// Every SIMD kernel this CPU can run gives exactly the portable digests.

class BackendGuard {
 public:
  // Runs on every way out of a test, including the early return of a failed ASSERT, so a backend
  // forced here does not carry over into later tests.
  ~BackendGuard() { blake3_backend::select_best(); }
};

TEST(Blake3Backends, AllSupportedKindsAgreeWithPortable) {
  BackendGuard guard;
  std::vector<size_t> lens;
  // From 0 to 40 chunks, each exact and with one extra byte that opens a new chunk.
  for (size_t n = 0; n <= 40; ++n) {
    lens.push_back(n * 1024);
    lens.push_back(n * 1024 + 1);
  }
  for (size_t n : {63, 64, 65, 127, 128, 129, 200, 257, 1024, 1025}) {
    lens.push_back(n * 1024);
    lens.push_back(n * 1024 + 500);
  }
  // Every length of two chunks: each tail length pairs a different number of
  // blocks, and pads its last block differently.
  for (size_t len = 1026; len < 2048; ++len) lens.push_back(len);
  std::vector<std::string> inputs;
  std::vector<std::string> portable;
  // The reference digests are taken before any other kernel is selected; otherwise a kernel could
  // be compared with itself.
  ASSERT_TRUE(blake3_backend::select(Kind::kPortable));
  for (size_t len : lens) {
    inputs.push_back(random_bytes(len, static_cast<uint32_t>(len) ^ 0x5eed));
    portable.push_back(digest_hex(inputs.back()));
  }
  int tested = 0;
  for (Kind kind : {Kind::kSse41, Kind::kAvx2, Kind::kAvx512}) {
    if (!blake3_backend::supported(kind)) {
      std::printf("[   INFO   ] backend %s not supported here\n", blake3_backend::name(kind));
      continue;
    }
    ASSERT_TRUE(blake3_backend::select(kind));
    ASSERT_EQ(blake3_backend::active(), kind);
    ++tested;
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(digest_hex(inputs[i]), portable[i]) << blake3_backend::name(kind) << " length " << lens[i];
      // The limit ensures that the first piece does not take the whole input. An input of 3073
      // bytes is fed as 3000, 1 and 72.
      if (inputs[i].size() > 3000) {
        EXPECT_EQ(incremental_hex(inputs[i], {3000, 1, 5 * 1024, 17 * 1024 + 3}), portable[i])
            << blake3_backend::name(kind) << " incremental, length " << lens[i];
      }
    }
  }
  // The last argument selects the best backend before asking for the active name, so the line
  // reports the default and not the kernel tested last.
  std::printf("[   INFO   ] compared %d SIMD backend(s) with portable; default is %s\n", tested,
              (blake3_backend::select_best(), blake3_backend::name(blake3_backend::active())));
}

// Many inputs at once give each input's own digest, on every backend, for
// groups that fill the 8 lanes, leave some idle, and mix inputs of one chunk
// or less (hashed apart) between longer ones.
TEST(Blake3Backends, DigestManyGivesEachInputsOwnDigest) {
  BackendGuard guard;
  // The long group mixes single-chunk inputs with longer ones, and the nine equal lengths fill
  // eight lanes with one input left over.
  const std::vector<std::vector<size_t>> groups = {
      {},
      {0},
      {1025},
      {1024, 1025, 1, 2048, 2049, 1300, 4097, 0, 1300, 1301, 1302, 9000, 1023, 5121, 1400, 1500, 1600, 70000},
      {1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300},
  };
  for (Kind kind : {Kind::kPortable, Kind::kSse41, Kind::kAvx2}) {
    // select returns false for a backend that cannot be used, and the test passes over it.
    if (!blake3_backend::select(kind)) continue;
    for (const std::vector<size_t>& lens : groups) {
      std::vector<std::string> inputs;
      std::vector<std::string_view> views;
      // The seed depends on the position, so equal lengths still hold different bytes and a digest
      // written to the wrong slot is noticed.
      for (size_t i = 0; i < lens.size(); ++i) inputs.push_back(random_bytes(lens[i], static_cast<uint32_t>(i + 7)));
      // Views are taken only after the last push_back, since growing the vector moves the strings
      // and would leave views of short ones dangling.
      for (const std::string& in : inputs) views.push_back(in);
      std::vector<std::array<uint8_t, 32>> out(views.size());
      blake3_digest_many(views, out.data());
      for (size_t i = 0; i < inputs.size(); ++i) {
        // The expected value comes from the one-shot call on the same backend, so this compares
        // the two entry points; agreement between backends is tested separately.
        EXPECT_EQ(out[i], blake3_digest(inputs[i])) << blake3_backend::name(kind) << " input " << i << " of "
                                                    << lens.size() << ", length " << lens[i];
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Many inputs at once: the lanes of a kernel carry inputs of different
// lengths side by side, so every length around the block and chunk edges is
// mixed into one call, in an order that puts different lengths on neighbouring
// lanes, and calls of sizes that leave lanes empty.

std::string digest_many_hex(const std::array<uint8_t, 32>& d) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Blake3Many, OfficialVectorsOnEveryBackend) {
  BackendGuard guard;
  std::vector<std::string> inputs;
  for (const auto& v : kVectors) inputs.push_back(vector_input(v.len));
  std::vector<std::string_view> views(inputs.begin(), inputs.end());
  for (Kind kind : {Kind::kPortable, Kind::kSse41, Kind::kAvx2, Kind::kAvx512}) {
    if (!blake3_backend::select(kind)) continue;
    std::vector<std::array<uint8_t, 32>> out(views.size());
    blake3_digest_many(views, out.data());
    for (size_t i = 0; i < views.size(); ++i)
      EXPECT_EQ(digest_many_hex(out[i]), kVectors[i].hex) << blake3_backend::name(kind) << " length " << kVectors[i].len;
  }
}

TEST(Blake3Many, EveryLengthMixedGivesTheOneShotDigests) {
  BackendGuard guard;
  std::mt19937 rng(7);
  std::vector<std::string> inputs;
  // Every length up to a little over two chunks, so each possible fill of the last block occurs in
  // the first, second and third chunk.
  for (size_t len = 0; len <= 2200; ++len) inputs.push_back(random_bytes(len, static_cast<uint32_t>(len) * 31 + 1));
  for (size_t len : {4096, 5000, 70000}) inputs.push_back(random_bytes(len, static_cast<uint32_t>(len)));
  // Shuffling puts short and long inputs side by side, so lanes of one call finish at different
  // times.
  std::shuffle(inputs.begin(), inputs.end(), rng);
  ASSERT_TRUE(blake3_backend::select(Kind::kPortable));
  std::vector<std::string> expect;
  for (const std::string& in : inputs) expect.push_back(digest_hex(in));
  for (Kind kind : {Kind::kPortable, Kind::kSse41, Kind::kAvx2, Kind::kAvx512}) {
    if (!blake3_backend::select(kind)) continue;
    // Whole, and in calls of sizes that fill no kernel or leave lanes over.
    for (size_t step : {inputs.size(), size_t{1}, size_t{7}, size_t{9}, size_t{65}, size_t{130}}) {
      for (size_t at = 0; at < inputs.size(); at += step) {
        // The last call takes the remainder: 2204 inputs in steps of 65 make 33 full calls and one
        // of 59.
        const size_t n = std::min(step, inputs.size() - at);
        std::vector<std::string_view> views(inputs.begin() + static_cast<ptrdiff_t>(at),
                                            inputs.begin() + static_cast<ptrdiff_t>(at + n));
        std::vector<std::array<uint8_t, 32>> out(n);
        blake3_digest_many(views, out.data());
        for (size_t i = 0; i < n; ++i) {
          // ASSERT ends the test at the first mismatch, since one broken kernel could otherwise
          // report thousands of them.
          ASSERT_EQ(digest_many_hex(out[i]), expect[at + i])
              << blake3_backend::name(kind) << " call size " << step << " length " << inputs[at + i].size();
        }
      }
    }
  }
}

TEST(Blake3Many, NoInputsWritesNothing) {
  std::array<uint8_t, 32> untouched{};
  untouched[0] = 42;
  // The output pointer is valid but no input is given, so the marker byte must survive.
  blake3_digest_many({}, &untouched);
  EXPECT_EQ(untouched[0], 42);
}

// ---------------------------------------------------------------------------
// b3sum oracle.

TEST_F(Blake3Oracle, OfficialVectorLengths) {
  for (const auto& v : kVectors) {
    const std::string input = vector_input(v.len);
    const std::string expect = oracle(input);
    // The table and the hasher are each compared with b3sum, so a failure tells whether the stored
    // value or the implementation is off.
    EXPECT_EQ(expect, v.hex) << "b3sum disagrees with the table at length " << v.len;
    EXPECT_EQ(digest_hex(input), expect) << "length " << v.len;
  }
}

TEST_F(Blake3Oracle, RandomInputs) {
  uint32_t seed = 1;
  for (size_t len : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 4097, 100000}) {
    const std::string input = random_bytes(len, seed++);
    EXPECT_EQ(digest_hex(input), oracle(input)) << "length " << len;
  }
}

TEST_F(Blake3Oracle, LargeAndOddTreeShapes) {
  // Sizes around the 64-chunk subtree batching and the 1 MiB benchmark size.
  uint32_t seed = 1000;
  // One byte past a full chunk count adds a chunk holding a single byte: 64 * 1024 + 1 has 65
  // chunks, and 127 * 1024 + 1 has 128.
  for (size_t len : {size_t{64} * 1024, size_t{64} * 1024 + 1, size_t{65} * 1024 + 7, size_t{127} * 1024 + 1,
                     size_t{1} << 20, (size_t{1} << 20) + 1, size_t{3} * 1024 * 1024 + 12345}) {
    const std::string input = random_bytes(len, seed++);
    const std::string expect = oracle(input);
    EXPECT_EQ(digest_hex(input), expect) << "length " << len;
    // The pieces of 5123 and 700 bytes are not multiples of a block or chunk, so updates keep
    // starting in the middle of one.
    EXPECT_EQ(incremental_hex(input, {5 * 1024 + 3, 700}), expect) << "incremental, length " << len;
  }
}

}  // namespace
}  // namespace orvel
