#include "node/platform/ref_paths.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(RefPathConflict, ARefCannotBeADirectoryOfAnotherWithinItsRepository) {
  const std::map<std::string, ContentHash> refs = {
      {"r.git:refs/heads/master", {}},
      {"r.git:refs/heads/feat/x", {}},
      {"r.git:refs/heads/feat-y/z", {}},
      {"q.git:refs/heads/dev", {}},
      {"loose", {}},
  };
  struct Case {
    const char* key;
    std::optional<std::string> conflict;
  };
  const Case cases[] = {
      {"r.git:refs/heads/master/sub", "r.git:refs/heads/master"},
      {"r.git:refs/heads/master/a/b", "r.git:refs/heads/master"},
      {"r.git:refs/heads/feat", "r.git:refs/heads/feat/x"},
      {"r.git:refs/heads", "r.git:refs/heads/feat-y/z"},  // the first held ref under it
      {"r.git:refs/heads/feat/x/y", "r.git:refs/heads/feat/x"},
      {"r.git:refs/heads/master", std::nullopt},  // moving a held ref
      {"r.git:refs/heads/mastery", std::nullopt},
      {"r.git:refs/heads/feat/y", std::nullopt},
      {"r.git:refs/heads/feat-y", "r.git:refs/heads/feat-y/z"},
      {"r.git:refs/heads/fea", std::nullopt},
      {"q.git:refs/heads/master/sub", std::nullopt},  // another repository
      {"q.git:refs/heads/dev/x", "q.git:refs/heads/dev"},
      {"r.git:refs/tags/master/sub", std::nullopt},
      {"loose/sub", std::nullopt},  // no repository
  };
  for (const Case& c : cases) EXPECT_EQ(ref_path_conflict(refs, c.key), c.conflict) << c.key;
}

}  // namespace
}  // namespace orvel
