// node.key and node.fingerprint across starts: created once, pinned, and a
// key that no longer matches its pin refuses the start.
#include "node/startup/node_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fault_file_system.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::FaultFileSystem;
using testing::FsOp;
using testing::ScratchDir;
using testing::file_exists;
using testing::read_file;
using testing::write_file;

// Nothing here creates dir: a test that starts with load_node_identity relies on it to make the
// directory, while a test that plants a key file first has to create it itself. The paths are
// built from scratch, so scratch must stay declared first, as members are initialized in
// declaration order.
class NodeIdentityTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  const std::string dir = scratch.path() + "/.orvel";
  const std::string key_path = dir + "/node.key";
  const std::string pin_path = dir + "/node.fingerprint";

  std::string changed_text(const std::string& pinned, const std::string& loaded) {
    return "node identity changed: " + pin_path + " pins " + pinned + ", but the loaded key is " + loaded +
           ". The op log was almost certainly moved without its key. Restore the original key, or if the change is "
           "intended, delete " + pin_path + " and accept that the log changes author here.";
  }
};

TEST_F(NodeIdentityTest, FirstStartCreatesBothFilesAndLaterStartsKeepThem) {
  Result<NodeIdentity, std::string> first = load_node_identity(dir);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string seed = read_file(key_path);
  // The file holds the bare 32 seed bytes, with no encoding or line end, which is why it can be
  // compared directly with keys.seed() below.
  ASSERT_EQ(seed.size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first->fingerprint, first->keys.key_id());
  EXPECT_EQ(first->fingerprint, digest_text(blake3_content_hash(first->keys.public_key())));
  EXPECT_EQ(first->fingerprint.size(), 67u);
  EXPECT_EQ(read_file(pin_path), first->fingerprint + "\n");
  EXPECT_EQ(first->keys.seed(), seed);

  Result<NodeIdentity, std::string> second = load_node_identity(dir);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(read_file(key_path), seed);
  EXPECT_EQ(read_file(pin_path), first->fingerprint + "\n");
}

TEST_F(NodeIdentityTest, PinIsReadTrimmed) {
  ASSERT_TRUE(load_node_identity(dir).ok());
  const std::string fp = load_node_identity(dir)->fingerprint;
  // Blanks before the text and a CRLF with an empty line after it must not count as a difference.
  // Compared untrimmed, this pin would refuse a start whose key never changed.
  write_file(pin_path, "  " + fp + "\r\n\n");
  EXPECT_TRUE(load_node_identity(dir).ok());
}

TEST_F(NodeIdentityTest, ReplacedKeyRefusesTheStartUntilThePinIsDeleted) {
  const std::string old_fp = load_node_identity(dir)->fingerprint;
  // The replacement has the right length, so it passes the length check and the refusal can only
  // come from the comparison with the pin.
  write_file(key_path, std::string(32, '\x07'));
  const std::string new_fp = node_signing_key(std::string(32, '\x07')).key_id();

  Result<NodeIdentity, std::string> refused = load_node_identity(dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), changed_text(old_fp, new_fp));
  EXPECT_EQ(read_file(pin_path), old_fp + "\n");  // the pin is not rewritten

  ::unlink(pin_path.c_str());
  // With the pin gone, the start behaves like a first one: it takes the key it finds and pins
  // that, without making a new one.
  Result<NodeIdentity, std::string> accepted = load_node_identity(dir);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->fingerprint, new_fp);
  EXPECT_EQ(read_file(pin_path), new_fp + "\n");
}

TEST_F(NodeIdentityTest, MissingKeyUnderAPinIsANewKeyThatTheOldPinRefuses) {
  const std::string old_fp = load_node_identity(dir)->fingerprint;
  ::unlink(key_path.c_str());
  Result<NodeIdentity, std::string> r = load_node_identity(dir);
  ASSERT_FALSE(r.ok());
  // The new key's fingerprint can't be known beforehand, so only the text up to it is compared.
  // rfind with position 0 returns 0 exactly when the error begins with that prefix.
  EXPECT_EQ(r.error().rfind("node identity changed: " + pin_path + " pins " + old_fp + ", but", 0), 0u) << r.error();
}

TEST_F(NodeIdentityTest, KeyOfTheWrongLength) {
  std::filesystem::create_directories(dir);
  // One byte either side of 32, and an empty file, which counts as a bad key rather than a missing
  // one.
  for (size_t size : {0u, 31u, 33u}) {
    write_file(key_path, std::string(size, 'k'));
    Result<NodeIdentity, std::string> r = load_node_identity(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "node.key must be 32 bytes");
    // A refused key stays as it was and gets no pin, so the length is checked before anything is
    // written.
    EXPECT_EQ(read_file(key_path), std::string(size, 'k'));
    EXPECT_FALSE(file_exists(pin_path));
  }
}

TEST_F(NodeIdentityTest, KeyThatCannotBeLookedAtOrReadIsNeverReplaced) {
  std::filesystem::create_directories(dir);
  // A key path that loops: looking at it fails, but not because it is absent.
  ASSERT_EQ(::symlink("node.key", key_path.c_str()), 0);
  Result<NodeIdentity, std::string> looped = load_node_identity(dir);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links (os error 40)");
  // is_symlink examines the link itself, so it still works where following the path would loop.
  EXPECT_TRUE(std::filesystem::is_symlink(key_path));  // not replaced by a new key
  ::unlink(key_path.c_str());

  // A key that exists but fails to read.
  write_file(key_path, std::string(32, '\x01'));
  FaultFileSystem fs;
  // The key on disk is valid, so the injected read error is the sole reason to refuse. Treating it
  // as a missing key would overwrite a good seed.
  fs.fail(FsOp::Read, 1, EIO);
  Result<NodeIdentity, std::string> unreadable = load_node_identity(dir, fs);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(key_path), std::string(32, '\x01'));
  EXPECT_FALSE(file_exists(pin_path));
}

TEST_F(NodeIdentityTest, PinThatCannotBeReadEndsTheStart) {
  ASSERT_TRUE(load_node_identity(dir).ok());
  ::unlink(pin_path.c_str());
  // A directory in the pin's place exists but can't be read as a file. If that error passed for a
  // missing pin, the start would pin whatever key it had loaded.
  ASSERT_EQ(::mkdir(pin_path.c_str(), 0700), 0);
  Result<NodeIdentity, std::string> r = load_node_identity(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

TEST_F(NodeIdentityTest, FailedKeyWriteEndsTheStartWithoutAKey) {
  FaultFileSystem fs;
  // The write itself succeeds and the flush fails. A key file left behind here would be loaded by
  // the next start although it was never known to be on disk.
  fs.fail(FsOp::Fsync, 1, ENOSPC);
  Result<NodeIdentity, std::string> r = load_node_identity(dir, fs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_FALSE(file_exists(key_path));
  EXPECT_FALSE(file_exists(pin_path));
}

}  // namespace
}  // namespace orvel
