// The line reader's chunk observer: it sees every byte once, in order, and
// before the line holding it is handed out, whatever the line lengths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oplog/log_line_reader.h"

namespace orvel {
namespace {

TEST(LogLineReader, ObserverSeesEveryByteBeforeItsLine) {
  const size_t chunk = LogLineReader::kChunkBytes;
  // Short lines, lines that straddle chunk ends, one longer than two chunks
  // (the buffer grows), an empty line and a tail with no line feed (counted,
  // never read, so never seen).
  const std::vector<std::string> lines = {
      "a", std::string(chunk - 3, 'b'), "cc", "", std::string(2 * chunk + 7, 'd'), std::string(chunk / 2, 'e'), "f"};
  const std::string tail = "half a rec";
  std::string bytes;
  for (const std::string& l : lines) bytes += l + "\n";
  bytes += tail;

  std::string tmpl = (std::filesystem::temp_directory_path() / "log_line_reader_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/ops.jsonl";
  std::ofstream(path, std::ios::binary) << bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  std::string seen;
  size_t calls = 0;
  LogLineReader reader(real_file_system(), fd, [&](std::string_view c) {
    EXPECT_FALSE(c.empty());
    seen.append(c);
    ++calls;
  });
  size_t line_end = 0;
  for (const std::string& want : lines) {
    Result<std::optional<std::string_view>, IoError> line = reader.next_line();
    ASSERT_TRUE(line);
    ASSERT_TRUE(*line);
    EXPECT_EQ(**line, want);
    line_end += want.size() + 1;
    EXPECT_GE(seen.size(), line_end);
    EXPECT_EQ(seen.compare(0, line_end, bytes, 0, line_end), 0);
  }
  Result<std::optional<std::string_view>, IoError> end = reader.next_line();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(reader.tail_bytes(), tail.size());
  EXPECT_EQ(reader.tail_offset(), bytes.size() - tail.size());
  EXPECT_FALSE(reader.over_long());
  // The tail is counted, never read.
  EXPECT_EQ(seen, bytes.substr(0, bytes.size() - tail.size()));
  EXPECT_GT(calls, 2u);

  ::close(fd);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace orvel
