/*
 * Checks that close_to_others strips the group and other permission bits from files and
 * directories and keeps the owner's bits and setgid. Each case makes an entry in a fresh temporary
 * directory, sets its mode, closes it and reads the mode back. The link check comes last because
 * it uses a directory the cases left behind.
 */
#include "common/closed_mode.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Each kind of entry the node closes: what is left of its mode, and a link
// (to an open directory) left as it is, its target too.
TEST(CloseToOthers, ClearsGroupAndOtherBitsAndFollowsNoLink) {
  std::string tmpl = (fs::temp_directory_path() / "orvel-closed-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* name;
    bool directory;
    mode_t before;
    mode_t after;
  };
  const std::vector<Case> cases = {
      {"open-dir", true, 0755, 0700},     {"setgid-dir", true, 02775, 02700}, {"log", false, 0644, 0600},
      {"closed-file", false, 0600, 0600}, {"group-only", false, 0660, 0600},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    if (c.directory) ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    else ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    // The umask filters the mode given at creation; chmod sets the starting mode exactly, setgid
    // included.
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    Status<IoError> s = close_to_others(path);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps setgid, so 02775 must come back as 02700.
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
  }
  fs::create_directory_symlink(dir + "/open-dir", dir + "/link");
  // The loop left this directory at 0700; it is opened again so that a followed link would show as
  // a changed mode.
  ASSERT_EQ(::chmod((dir + "/open-dir").c_str(), 0755), 0);
  EXPECT_TRUE(close_to_others(dir + "/link").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/open-dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the link was followed";
  // A path that does not exist counts as success.
  EXPECT_TRUE(close_to_others(dir + "/missing").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvel
