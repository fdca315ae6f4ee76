// A path resolved as the kernel will reach it: links and ".." of the part
// that exists by the disk, ".." after a part not made yet by the text.
#include "node/startup/resolved_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::write_file;

TEST(ResolvePath, LinksAndDotDotAreReadAsTheKernelAndTheWriterReadThem) {
  ScratchDir scratch;
  const std::string d = std::filesystem::canonical(scratch.path()).string();
  std::filesystem::create_directories(d + "/r/.orvel");
  std::filesystem::create_directories(d + "/deep/er");
  write_file(d + "/r/.orvel/ops.jsonl", "");
  write_file(d + "/file", "");
  std::filesystem::create_symlink(d + "/r/.orvel/ops.jsonl", d + "/log");  // absolute target
  std::filesystem::create_symlink("deep/er", d + "/er-link");               // relative target
  std::filesystem::create_symlink("gone/f", d + "/dangling");
  std::filesystem::create_symlink("loop-b", d + "/loop-a");
  std::filesystem::create_symlink("loop-a", d + "/loop-b");

  struct Case {
    std::string path;
    std::string resolved;
    std::string existing;
  };
  const Case cases[] = {
      {d + "/log", d + "/r/.orvel/ops.jsonl", d + "/r/.orvel/ops.jsonl"},
      {d + "/./r//.orvel/nope/../ops.jsonl", d + "/r/.orvel/ops.jsonl", d + "/r/.orvel/ops.jsonl"},
      // ".." after a link goes up from its target, not from the link.
      {d + "/er-link/../x", d + "/deep/x", d + "/deep"},
      // Below a part not made yet, ".." takes back the name before it, and
      // then goes on from the disk again.
      {d + "/a/b/../../er-link/f", d + "/deep/er/f", d + "/deep/er"},
      {d + "/dangling", d + "/gone/f", d},
      {"/..", "/", "/"},
      // Passing by /proc without a link of it is no file of it.
      {"/proc/../" + d.substr(1) + "/file", d + "/file", d + "/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<ResolvedPath, std::string> r = resolve_path(c.path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->path, c.resolved);
    EXPECT_EQ(r->existing, c.existing);
    EXPECT_EQ(r->exists, c.resolved == c.existing);
    EXPECT_FALSE(r->through_kernel);
  }

  // A relative path is taken from the working directory.
  Result<ResolvedPath, std::string> here = resolve_path("x/../y");
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here->path, std::filesystem::current_path().string() + "/y");

  // /proc's links name what a process holds open: they are marked, wherever they lead.
  for (const char* kernel : {"/proc/self/fd/13", "/dev/fd/0", "/sys/nope"}) {
    Result<ResolvedPath, std::string> r = resolve_path(kernel);
    ASSERT_TRUE(r.ok()) << kernel << ": " << r.error();
    EXPECT_TRUE(r->through_kernel) << kernel;
  }

  EXPECT_EQ(resolve_path(d + "/file/x").error(), "a part of its path, " + d + "/file, is a file, not a directory");
  EXPECT_EQ(resolve_path(d + "/loop-a").error(), "too many symbolic links");
  EXPECT_EQ(resolve_path("").error(), "an empty path");
}

}  // namespace
}  // namespace orvel
