// Whole-file reads: the text check, the size bound, the no-follow open and
// the errors of the file system passed through as they came.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_text.h"
#include "support/fault_file_system.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, removed with its contents afterwards.
class FileTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and dir_ is taken from
    // that string only after the call.
    std::string tmpl = (fs::temp_directory_path() / "file_text_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the bytes unchanged and returns the full path. An existing file is truncated, so loops
  // can reuse one name. The stream is a temporary that closes at the end of its statement, so the
  // content is on file before a caller reads it.
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(FileTextTest, ReadsTextAndRefusesWhatIsNotUtf8) {
  const std::string big(20000, 'x');  // several reads' worth
  struct Case {
    std::string content;
    bool ok;
  } const cases[] = {
      {"", true},
      {"ann\ncaf\xc3\xa9\n", true},
      {big, true},
      {"ann\xff\n", false},
      {big + "\xe2\x80", false},  // a character cut at the end
  };
  // The 20,000-byte cases put the faulty bytes far from the start: the cut character in the last
  // one shows only when the content ends, so a check that merely awaits more bytes would let it
  // pass.
  for (const Case& c : cases) {
    const std::string path = write("f", c.content);
    Result<std::string, IoError> text = read_file_text(path);
    ASSERT_EQ(bool(text), c.ok) << c.content.size();
    if (c.ok) {
      EXPECT_EQ(*text, c.content);
    } else {
      EXPECT_EQ(text.error().kind, IoError::Kind::InvalidData);
      EXPECT_EQ(text.error().text(), "stream did not contain valid UTF-8");
    }
    // The bytes reader takes the same content as it stands.
    Result<std::string, IoError> bytes = read_file_bytes(path);
    // Bytes that the text reader refused must still come back here unchanged.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.content);
  }
}

TEST_F(FileTextTest, OpenErrorsComeAsTheSystemGaveThem) {
  Result<std::string, IoError> missing = read_file_text((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  // A directory exists but has no byte content to read, so the failure has its own kind, apart
  // from NotFound.
  Result<std::string, IoError> directory = read_file_bytes(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, IoError::Kind::IsADirectory);
}

// The cases sit on both sides of each bound: 8,192 bytes pass a bound of 8,192 and 8,193 do not. A
// bound of 0 is a real bound, not a missing one: it admits the empty file and refuses a single
// byte.
TEST_F(FileTextTest, SizeBoundAllowsUpToItAndRefusesOneByteMore) {
  struct Case {
    size_t size;
    size_t max;
    bool ok;
  } const cases[] = {
      {0, 0, true},       {1, 0, false},        {5, 5, true},         {6, 5, false},
      {4, 5, true},       {8192, 8192, true},   {8193, 8192, false},  {8191, 8192, true},
      {20000, 20000, true}, {20001, 20000, false}, {100000, 10, false},
  };
  for (const Case& c : cases) {
    const std::string path = write("f", std::string(c.size, 'a'));
    Result<std::string, IoError> read = read_file_bytes(path, real_file_system(), {.max_bytes = c.max});
    ASSERT_EQ(bool(read), c.ok) << c.size << " bytes, at most " << c.max;
    if (c.ok) {
      EXPECT_EQ(read->size(), c.size);
    } else {
      EXPECT_EQ(read.error().kind, IoError::Kind::InvalidData);
      EXPECT_EQ(read.error().text(), "file is larger than " + std::to_string(c.max) + " bytes");
    }
  }
}

TEST_F(FileTextTest, NoFollowRefusesALinkThatAPlainReadFollows) {
  const std::string target = write("target", "hook\n");
  const std::string link = (dir_ / "link").string();
  fs::create_symlink(target, link);

  Result<std::string, IoError> followed = read_file_text(link);
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, "hook\n");

  Result<std::string, IoError> refused = read_file_text(link, real_file_system(), {.no_follow = true});
  ASSERT_FALSE(refused);
  // ELOOP is what an open with O_NOFOLLOW gives when the last part of the path is a symbolic link.
  EXPECT_EQ(refused.error().os_code, ELOOP);

  // The option refuses links only; a regular file reads as usual.
  Result<std::string, IoError> plain = read_file_text(target, real_file_system(), {.no_follow = true});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "hook\n");
}

TEST_F(FileTextTest, AFailedReadIsReportedAndTheFileClosed) {
  const std::string path = write("f", std::string(20000, 'a'));
  // The first round fails before any byte has arrived, the second after one read has succeeded.
  // The second must also be an error, so that a partial text is never taken for the whole file.
  for (int nth : {1, 2}) {
    testing::FaultFileSystem faulty;
    faulty.fail(testing::FsOp::Read, nth, EIO);
    Result<std::string, IoError> read = read_file_text(path, faulty);
    ASSERT_FALSE(read) << nth;
    EXPECT_EQ(read.error().text(), "Input/output error (os error 5)");
    // Exactly one close: the descriptor is neither leaked nor closed twice on the error path.
    EXPECT_EQ(faulty.calls(testing::FsOp::Close), 1) << nth;
  }
}

}  // namespace
}  // namespace orvel
