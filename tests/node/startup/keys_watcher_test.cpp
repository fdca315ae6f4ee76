/*
 * Drives KeysWatcher with real files in a scratch directory. The watcher remembers the
 * modification time it last saw, starting with the one at construction, and reload_if_changed runs
 * the callback and returns true only when a readable time differs from it.
 */
#include "node/startup/keys_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::write_file;

// Sets an exact time instead of relying on the clock, whose steps could be too coarse to show a
// change between two quick writes.
void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(KeysWatcher, ReloadsOnlyAfterTheTimeChanges) {
  ScratchDir dir;
  const std::string path = dir.file("keys");
  write_file(path, "");
  set_mtime(path, 1700000000, 5);
  KeysWatcher watcher(path);
  EXPECT_EQ(watcher.path(), path);
  EXPECT_EQ(watcher.last_seen(), (FileModificationTime{1700000000, 5}));

  int reloads = 0;
  auto reload = [&] { ++reloads; };
  EXPECT_FALSE(watcher.reload_if_changed(reload));  // the time at installation
  set_mtime(path, 1700000000, 6);                   // nanoseconds count
  EXPECT_TRUE(watcher.reload_if_changed(reload));
  // The reload above stored the new time, so the same change is not reported twice.
  EXPECT_FALSE(watcher.reload_if_changed(reload));
  EXPECT_EQ(reloads, 1);

  // Unreadable: skipped, and the same time when it returns is no change.
  ::rename(path.c_str(), (path + ".away").c_str());
  // Renaming keeps the file's modification time. The failed look must leave the remembered time
  // alone, or the file's return would count as a change.
  EXPECT_FALSE(watcher.reload_if_changed(reload));
  ::rename((path + ".away").c_str(), path.c_str());
  EXPECT_FALSE(watcher.reload_if_changed(reload));
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(watcher.last_seen(), (FileModificationTime{1700000000, 6}));
}

TEST(KeysWatcher, FileMissingAtInstallationReloadsOnceItAppears) {
  ScratchDir dir;
  const std::string path = dir.file("keys");
  KeysWatcher watcher(path);
  EXPECT_EQ(watcher.last_seen(), std::nullopt);
  int reloads = 0;
  EXPECT_FALSE(watcher.reload_if_changed([&] { ++reloads; }));
  write_file(path, "");
  // Going from no known time to a known one counts as a change.
  EXPECT_TRUE(watcher.reload_if_changed([&] { ++reloads; }));
  EXPECT_EQ(reloads, 1);
  // A time before 1970 cannot be represented and reads as unknown.
  set_mtime(path, -10, 0);
  EXPECT_EQ(file_modification_time(path), std::nullopt);
}

}  // namespace
}  // namespace orvel
