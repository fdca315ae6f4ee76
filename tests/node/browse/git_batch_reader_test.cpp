// The pages' cat-file session against a real repository: several questions
// on one process, missing objects, names it cannot carry, objects larger than
// asked for, the revision fallback; and the runner's streaming run stopped
// by its reader.
#include "node/browse/git_batch_reader.h"

#include <gtest/gtest.h>

#include "node/browse/browse_repo_fixture.h"
#include "node/browse/git_runner.h"

namespace orvel {
namespace {

using testing::TestRepo;

// Tests put questions to one GitBatchReader, mostly of the form commit:path, against a repository
// committed under a temporary directory. An answer has two layers: the outer result fails when the
// session cannot answer, and the inner optional is empty when the object does not exist, so each
// layer is checked before the value is read. The last test uses stream_git instead, whose callback
// decides by its return value whether the run goes on.
class GitBatchReaderTest : public ::testing::Test {
 protected:
  http::testing::TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialized in declaration
  // order.
  std::filesystem::path root = tmp.path() / "root";
};

TEST_F(GitBatchReaderTest, AnswersSeveralQuestionsOnOneSession) {
  TestRepo repo(root, "team/tools");
  // The explicit length 3 keeps the NUL and the y; built from the literal alone, the string would
  // end at the NUL and hold only "x".
  repo.commit({{"a b.txt", "spaced\n"}, {"bin", std::string("x\0y", 3)}, {"dir/f", "f"}}, "one");
  const std::string head = *rev_parse_commit(repo.bare(), "HEAD");
  GitBatchReader batch(repo.bare());

  auto info = batch.info(head + ":a b.txt");
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->type, "blob");
  EXPECT_EQ((*info)->size, 7u);

  auto blob = batch.contents(head + ":bin", 100);
  ASSERT_TRUE(blob) << blob.error();
  ASSERT_TRUE(blob->has_value());
  EXPECT_EQ((*blob)->bytes, std::string("x\0y", 3));

  auto tree = batch.info(head + ":dir");
  ASSERT_TRUE(tree && tree->has_value());
  EXPECT_EQ((*tree)->type, "tree");

  // A missing object is an answer, not a failure: the outer result holds and only the inner
  // optional is empty.
  auto missing = batch.info(head + ":no such file");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  // The session goes on after a missing object.
  auto again = batch.contents(head + ":a b.txt", 100);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->bytes, "spaced\n");
}

TEST_F(GitBatchReaderTest, RefusesWhatItCannotCarryAndStaysFailedPastAnOversizedObject) {
  TestRepo repo(root, "team/tools");
  repo.commit({{"big", std::string(5000, 'x')}, {"small", "s"}}, "one");
  const std::string head = *rev_parse_commit(repo.bare(), "HEAD");
  GitBatchReader batch(repo.bare());

  // cat-file reads one question per line, so a name with a line feed would arrive as two questions
  // and shift every later answer.
  EXPECT_FALSE(batch.info(head + ":line\nfeed"));
  ASSERT_TRUE(batch.info(head + ":small")) << "a refused name does not end the session";

  // The limit of 1000 is below the 5000 bytes stored, so the answer carries the true size and the
  // too_large mark but no partial bytes.
  auto big = batch.contents(head + ":big", 1000);
  ASSERT_TRUE(big && big->has_value());
  EXPECT_TRUE((*big)->too_large);
  EXPECT_EQ((*big)->info.size, 5000u);
  EXPECT_EQ((*big)->bytes, "");
  // Its bytes were never read: the session is over rather than out of step.
  EXPECT_FALSE(batch.info(head + ":small"));
}

TEST_F(GitBatchReaderTest, ResolvesRevisionsAndFallsBackForGitsOwnTexts) {
  TestRepo repo(root, "team/tools");
  repo.commit({{"a", "1"}}, "one");
  const std::string head = *rev_parse_commit(repo.bare(), "HEAD");
  GitBatchReader batch(repo.bare());
  auto resolved = resolve_revision(batch, repo.bare(), "HEAD");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->commit, head);
  // The name exists but is a tree, and a revision must resolve to a commit.
  auto tree = resolve_revision(batch, repo.bare(), head + "^{tree}");
  ASSERT_FALSE(tree);
  auto nothing = resolve_revision(batch, repo.bare(), "no-such-branch");
  ASSERT_FALSE(nothing);
  // Both overloads must give the same error text, so the one without a session serves as the
  // reference.
  EXPECT_EQ(nothing.error(), resolve_revision(repo.bare(), "no-such-branch").error());
  EXPECT_EQ(resolve_revision(batch, repo.bare(), "-x").error(), "no such revision");
}

TEST_F(GitBatchReaderTest, AStreamedRunStopsWhenItsReaderHasEnough) {
  TestRepo repo(root, "team/tools");
  for (int i = 0; i < 12; ++i) repo.commit({{"a", std::to_string(i)}}, "c" + std::to_string(i));
  std::string got;
  // The log runs from c11 down to c0, so the callback returns false once c5 has arrived. A chunk
  // may hold more than one line, hence the search over all text gathered so far.
  auto end = stream_git(repo.bare(), {"log", "--format=%s"}, [&](std::string_view chunk) {
    got.append(chunk);
    return got.find("c5") == std::string::npos;
  });
  ASSERT_TRUE(end) << end.error();
  // A stop asked for by the reader is a success of its own kind, told apart from a run cut by a
  // limit.
  EXPECT_TRUE(end->stopped);
  EXPECT_EQ(end->cut, GitCut::None);

  std::string all;
  auto whole = stream_git(repo.bare(), {"log", "--format=%s"}, [&](std::string_view chunk) {
    all.append(chunk);
    return true;
  });
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->stopped);
  EXPECT_EQ(all, run_git_text(repo.bare(), {"log", "--format=%s"})->text);

  auto failed = stream_git(repo.bare(), {"log", "no-such-rev"}, [](std::string_view) { return true; });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no-such-rev"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace orvel
