// The last commits of a directory computed once: the kept cells equal a cold
// computation across histories with renames, merges and a path deleted and
// re-added, also when they are built on a kept ancestor's cells; a new commit
// invalidates nothing; concurrent callers share one computation; and the
// cache stays within its bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "node/browse/browse_caches.h"
#include "node/browse/history_builder.h"
#include "node/browse/shared_result_cache.h"
#include "node/browse/tree_listing.h"
#include "node/http/http_test_support.h"

namespace orvel {
namespace {

using testing::FileChange;
using testing::HistoryBuilder;

// Last-commit cells are computed over small real histories and compared as text, one "path=time
// subject" line per entry, or "none" where an entry has no commit. The helpers list a directory at
// a commit, ask find_last_commits for its cells through a given cache and pass them here. The
// cache counters then show whether an answer was computed, found or shared. The later tests drive
// SharedResultCache alone with plain strings, where size, timing and failure can be controlled.
std::string describe(const LastCommitCells& cells) {
  std::string out;
  for (const auto& [path, c] : cells) {
    out += path + "=" + (c ? std::to_string(c->time) + " " + c->subject : std::string("none")) + "\n";
  }
  return out;
}

// The bound of 64 MiB is far above what these small histories need, so eviction does not disturb
// the counts.
LastCommitCache fresh_cache() { return LastCommitCache(size_t{64} << 20, last_commit_cells_bytes); }

std::vector<ListingEntry> entries_at(const std::filesystem::path& repo, const std::string& commit,
                                     const std::string& dir) {
  auto listing = list_tree_entries(repo, commit, dir);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one; a failed listing therefore goes on as an empty one.
  EXPECT_TRUE(listing) << listing.error();
  return listing ? listing->entries : std::vector<ListingEntry>{};
}

std::string cells_at(const std::filesystem::path& repo, const std::string& commit, const std::string& dir,
                     LastCommitCache& cache) {
  return describe(*find_last_commits(repo, commit, dir, entries_at(repo, commit, dir), cache));
}

struct HistoryCase {
  const char* name;
  HistoryBuilder history;
  std::string dir;  // the listed directory; "" for the root
  const char* expected;
};

std::vector<HistoryCase> history_cases() {
  std::vector<HistoryCase> cases;
  {
    // Moving x at 200 changes both a and b. The edit at 300 then touches only b, so a keeps 200
    // and b moves on to 300.
    HistoryBuilder h;
    h.commit("main", 100, "start", {{"a/x", "same text"}, {"a/w", "w"}, {"b/y", "y"}});
    h.commit("main", 200, "move x", {{"a/x", std::nullopt}, {"b/x", "same text"}});
    h.commit("main", 300, "edit y", {{"b/y", "y2"}});
    cases.push_back({"a rename touches the directory it leaves and the one it enters", h, "",
                     "a=200 move x\nb=300 edit y\n"});
  }
  {
    // Dates are out of order on purpose: the merge is dated 300 but comes after main's commit
    // dated 400. It changes b against its first parent, so b gets 300; c is unchanged by it and
    // keeps 400, not the side branch's 500.
    HistoryBuilder h;
    h.commit("main", 100, "start", {{"a", "1"}, {"b", "1"}, {"c", "1"}});
    h.branch("side", "main").commit("side", 150, "side edits b", {{"b", "2"}});
    h.commit("side", 500, "side edits c, newer than the merge", {{"c", "side"}});
    h.commit("main", 200, "main edits a", {{"a", "2"}});
    h.commit("main", 400, "main edits c", {{"c", "main"}});
    h.merge("main", 300, "merge side", "side", {{"b", "2"}});
    cases.push_back({"a merge counts for what it brought to the branch; the side branch's own commits do not", h, "",
                     "a=200 main edits a\nb=300 merge side\nc=400 main edits c\n"});
  }
  {
    // The content of a at 400 equals that of 100, yet the answer is 400, since the deletion at 200
    // lies between them. The file z/deep shows up at the root as the directory z.
    HistoryBuilder h;
    h.commit("main", 100, "start", {{"a", "1"}, {"b", "1"}});
    h.commit("main", 200, "drop a", {{"a", std::nullopt}});
    h.commit("main", 300, "edit b", {{"b", "2"}});
    h.commit("main", 400, "bring a back", {{"a", "1"}});
    h.commit("main", 500, "touch nothing listed", {{"z/deep", "z"}});
    cases.push_back({"a path deleted and added again has the commit that re-added it", h, "",
                     "a=400 bring a back\nb=300 edit b\nz=500 touch nothing listed\n"});
  }
  {
    // Names sharing a prefix must not be mixed up: docs.txt is outside docs, and the new
    // docs/b.md.orig leaves docs/b.md at 100.
    HistoryBuilder h;
    h.commit("main", 100, "start", {{"docs/a/x", "1"}, {"docs/b.md", "1"}, {"docs.txt", "1"}});
    h.commit("main", 200, "deep", {{"docs/a/x/y", std::nullopt}, {"docs/a/x", "2"}});
    h.commit("main", 300, "sibling named like the directory", {{"docs.txt", "2"}, {"docs/b.md.orig", "o"}});
    cases.push_back({"below the root only that directory's paths count", h, "docs",
                     "docs/a=200 deep\ndocs/b.md=100 start\ndocs/b.md.orig=300 sibling named like the directory\n"});
  }
  return cases;
}

TEST(LastCommitCells, KeptCellsEqualAColdComputationAcrossHistories) {
  for (HistoryCase& c : history_cases()) {
    http::testing::TempDir dir;
    const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", c.history);
    const std::string head = testing::rev_of(repo, "main");

    LastCommitCache cold = fresh_cache();
    EXPECT_EQ(cells_at(repo, head, c.dir, cold), c.expected) << c.name;
    EXPECT_EQ(cold.stats().computations, 1u) << c.name;
    // A second view runs nothing.
    EXPECT_EQ(cells_at(repo, head, c.dir, cold), c.expected) << c.name;
    EXPECT_EQ(cold.stats().computations, 1u) << c.name;
    EXPECT_EQ(cold.stats().hits, 1u) << c.name;

    // Every first-parent ancestor viewed first, oldest to newest: each
    // computation stops at its parent's kept cells and builds on them.
    LastCommitCache built = fresh_cache();
    const std::string chain =
        testing::git_ok({"--git-dir", repo.string(), "rev-list", "--first-parent", "--reverse", "main"});
    // A view into chain, which must outlive the loop.
    std::string_view rest = chain;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string commit(rest.substr(0, nl));
      // git_ok drops the last line feed, so the final id has none after it; npos then means taking
      // the whole rest, which ends the loop.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // A new empty cache for each commit gives an answer that owes nothing to kept cells, to hold
      // against the one built step by step.
      LastCommitCache lone = fresh_cache();
      EXPECT_EQ(cells_at(repo, commit, c.dir, built), cells_at(repo, commit, c.dir, lone))
          << c.name << " at " << commit;
    }
  }
}

TEST(LastCommitCells, ANewCommitInvalidatesNothing) {
  http::testing::TempDir dir;
  HistoryBuilder first;
  first.commit("main", 100, "start", {{"a", "1"}, {"b", "1"}});
  const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", first);
  const std::string old_head = testing::rev_of(repo, "main");
  LastCommitCache cache = fresh_cache();
  EXPECT_EQ(cells_at(repo, old_head, "", cache), "a=100 start\nb=100 start\n");

  HistoryBuilder push;
  // Without resume the new import would start main afresh, with no parent, and the forced update
  // would replace the old history.
  push.resume("main").commit("main", 200, "edit a", {{"a", "2"}});
  testing::import_history(repo, push);
  const std::string new_head = testing::rev_of(repo, "main");
  EXPECT_EQ(cells_at(repo, new_head, "", cache), "a=200 edit a\nb=100 start\n");
  EXPECT_EQ(cells_at(repo, old_head, "", cache), "a=100 start\nb=100 start\n");
  // Three views but two computations: the old head is answered from the cells kept before the
  // push.
  EXPECT_EQ(cache.stats().computations, 2u);
}

TEST(LastCommitCells, ConcurrentViewsOfOneDirectoryShareOneComputation) {
  http::testing::TempDir dir;
  HistoryBuilder h;
  // File names repeat every 40 commits, so the 300 commits leave 40 files, and the newest 40 (260
  // to 299) touch each of them once.
  for (int i = 0; i < 300; ++i) h.commit("main", 100 + i, "c" + std::to_string(i), {{"f" + std::to_string(i % 40), std::to_string(i)}});
  const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", h);
  const std::string head = testing::rev_of(repo, "main");
  const std::vector<ListingEntry> entries = entries_at(repo, head, "");
  LastCommitCache cache = fresh_cache();
  constexpr int kViews = 8;
  // Sized before the threads start, so each writes only its own element and no lock is needed; the
  // results are read after the joins.
  std::vector<std::shared_ptr<const LastCommitCells>> got(kViews);
  std::vector<std::thread> views;
  for (int v = 0; v < kViews; ++v) {
    views.emplace_back([&, v] { got[v] = find_last_commits(repo, head, "", entries, cache); });
  }
  for (std::thread& t : views) t.join();
  const SharedResultCacheStats stats = cache.stats();
  EXPECT_EQ(stats.computations, 1u);
  // Timing decides whether a caller waits for the running computation or comes later and finds the
  // kept value, so only the sum of 7 is certain.
  EXPECT_EQ(stats.hits + stats.shared, static_cast<uint64_t>(kViews - 1));
  // The same pointer, not just equal cells: all views hold one object.
  for (const auto& cells : got) EXPECT_EQ(cells.get(), got[0].get());
  EXPECT_EQ(got[0]->size(), 40u);
}

using TextCache = SharedResultCache<std::string>;

TEST(SharedResultCache, CallersArrivingDuringAComputationWaitForIt) {
  TextCache cache(1 << 20, [](const std::string& s) { return s.size(); });
  constexpr int kCallers = 6;
  std::atomic<int> runs{0};
  auto slow = [&]() -> Computed<std::string> {
    ++runs;
    // Hold the computation until every other caller is waiting for it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // This works only if a caller is counted as shared when it begins to wait, and if stats() can
    // be called while a computation runs. The deadline turns a cache that does not share into a
    // failed check instead of a hang.
    while (cache.stats().shared < kCallers - 1 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {"cells", true};
  };
  std::vector<std::thread> callers;
  std::vector<std::string> got(kCallers);
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { got[i] = *cache.get_or_compute("k", slow); });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(cache.stats().shared, static_cast<uint64_t>(kCallers - 1));
  for (const std::string& g : got) EXPECT_EQ(g, "cells");
}

TEST(SharedResultCache, StaysWithinItsBytesEvictingTheLeastRecentlyUsed) {
  // Each 300-byte value costs about 460 bytes with its key and bookkeeping:
  // two fit in 1000 bytes, three do not.
  TextCache cache(1000, [](const std::string& s) { return s.size(); });
  // Both lambdas capture by value, since the inner one is used after the outer call has returned.
  auto value = [](char c, size_t n) { return [c, n] { return Computed<std::string>{std::string(n, c), true}; }; };
  cache.get_or_compute("a", value('a', 300));
  cache.get_or_compute("b", value('b', 300));
  ASSERT_NE(cache.find("a"), nullptr);  // a is now used more recently than b
  // Keeping all three would take about 1380 bytes, so one must go: b, because the find above
  // refreshed a.
  cache.get_or_compute("c", value('c', 300));
  EXPECT_NE(cache.find("a"), nullptr);
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_NE(cache.find("c"), nullptr);
  EXPECT_LE(cache.stats().bytes, 1000u);
  EXPECT_EQ(cache.stats().values, 2u);

  // A value larger than the whole bound is handed out and not kept, and it
  // evicts nothing.
  EXPECT_EQ(cache.get_or_compute("huge", value('h', 5000))->size(), 5000u);
  EXPECT_EQ(cache.find("huge"), nullptr);
  EXPECT_EQ(cache.stats().values, 2u);

  // Lowering the bound evicts at once, without waiting for the next insertion.
  cache.set_max_bytes(0);
  EXPECT_EQ(cache.stats().values, 0u);
  EXPECT_EQ(cache.stats().bytes, 0u);
}

TEST(SharedResultCache, AnAnswerCutShortIsHandedOutButComputedAgainNextTime) {
  TextCache cache(1 << 20, [](const std::string& s) { return s.size(); });
  int runs = 0;
  auto cut = [&] {
    ++runs;
    // The false marks the value as incomplete: its caller still gets it, but the cache does not
    // keep it, so the second call runs again.
    return Computed<std::string>{"partial", false};
  };
  EXPECT_EQ(*cache.get_or_compute("k", cut), "partial");
  EXPECT_EQ(*cache.get_or_compute("k", cut), "partial");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(cache.find("k"), nullptr);
}

TEST(SharedResultCache, AComputationThatThrowsLeavesTheKeyToTheNextCaller) {
  TextCache cache(1 << 20, [](const std::string& s) { return s.size(); });
  // The return type is written out because a body that only throws would otherwise be deduced as
  // void.
  auto throws = []() -> Computed<std::string> { throw std::runtime_error("no thread"); };
  EXPECT_THROW(cache.get_or_compute("k", throws), std::runtime_error);
  // Were the key still marked as being computed after the throw, this call would wait for a result
  // that never comes.
  EXPECT_EQ(*cache.get_or_compute("k", [] { return Computed<std::string>{"cells", true}; }), "cells");
  // The run that threw counts as a computation too.
  EXPECT_EQ(cache.stats().computations, 2u);
}

}  // namespace
}  // namespace orvel
