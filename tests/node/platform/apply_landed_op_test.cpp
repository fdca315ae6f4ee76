// Apply of a landed op: the view, the window, the open-review list, and the
// webhook events handed on once the batch is durable.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "decider_fixture.h"
#include "view/signed_payloads.h"

namespace orvel::testing {
namespace {

class HookTest : public ::testing::Test {
 protected:
  void install() { tap.emplace(*rig.cells.hooks); }
  const std::vector<HookEvent>& events() { return tap->events(); }
  HookEvent event(uint64_t seq, std::string ref, std::optional<std::string> old, std::optional<std::string> now,
                  const Signer& signer, std::string actor) {
    return HookEvent{std::move(ref), std::move(old), std::move(now), seq,
                     digest_text(entry_hash(rig.entries[seq])), std::move(actor), signer.key_id()};
  }

  DeciderRig rig;
  std::optional<HookTap> tap;
};

TEST_F(HookTest, EveryOpThatLandsARefAnnouncesItOnceDurable) {
  install();
  const std::string c1 = *git_oid_hex(commit_id(1));
  const std::string c2 = *git_oid_hex(commit_id(2));
  const ContentHash sha256{kCodecGitSha256, std::string(32, '\x07')};
  const ContentHash blake{kCodecBlake3, std::string(32, '\x09')};

  rig.land("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);
  rig.land("ops/bob", op::SetRef{kMain, commit_id(2), commit_id(1)}, rig.bob);
  EXPECT_TRUE(events().empty()) << "nothing leaves before the batch's sync";
  rig.make_durable();
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0], event(0, kMain, std::nullopt, c1, rig.bob, "ops/bob"));
  EXPECT_EQ(events()[1], event(1, kMain, c1, c2, rig.bob, "ops/bob"));

  // Object ids: git SHA-256 as plain hex, any other digest as its digest text.
  rig.land("ops/bob", op::SetRef{"acme/site.git:refs/heads/x", sha256, std::nullopt}, rig.bob);
  rig.land("ops/bob", op::SetRef{"acme/site.git:refs/heads/y", blake, std::nullopt}, rig.bob);
  rig.land("ops/bob", op::DeleteRef{kMain, commit_id(2)}, rig.bob);
  rig.land("ops/bob", op::DeleteRef{"acme/site.git:refs/heads/none", std::nullopt}, rig.bob);
  // Kinds that land no ref announce nothing.
  rig.land("ops/alice", op::RequestReview{"r1", commit_id(3), {}, std::string("acme/site.git:refs/heads/dev")},
           rig.alice);
  rig.land("ops/bob", op::RecordProvenance{"acme/site", "license", "MIT"}, rig.bob);
  rig.make_durable();
  ASSERT_EQ(events().size(), 6u);
  std::string sha256_hex;
  for (int i = 0; i < 32; ++i) sha256_hex += "07";
  EXPECT_EQ(events()[2].new_value, sha256_hex);
  EXPECT_EQ(events()[3].new_value, digest_text(blake));
  EXPECT_EQ(events()[4], event(4, kMain, c2, std::nullopt, rig.bob, "ops/bob"));
  EXPECT_EQ(events()[5], event(5, "acme/site.git:refs/heads/none", std::nullopt, std::nullopt, rig.bob, "ops/bob"));
}

TEST_F(HookTest, ALandedSubmitAnnouncesItsRefAsASetRefWould) {
  // Main protected, alice owns the repository and lands her own submit.
  write_file(rig.dir.file("protected"), "acme/site.git:refs/heads/main\n");
  write_file(rig.dir.file("acl"), "ops/alice acme/site own\n");
  rig.cells.protected_refs_path->set(rig.dir.file("protected"));
  rig.cells.ownership_acl->set(*load_acl_file(rig.dir.file("acl"), 0, stderr));
  rig.cells.require_review->store(true);
  rig.land("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);
  rig.land("ops/alice", op::RequestReview{"r1", commit_id(2), {}, std::string(kMain)}, rig.alice);
  rig.make_durable();
  install();
  rig.land("ops/alice",
           op::Submit{"r1", kMain, commit_id(2), commit_id(1), Authorization{1, BasisOwnerLanded{"ops/alice"}, {}}},
           rig.alice);
  rig.make_durable();
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0],
            event(2, kMain, *git_oid_hex(commit_id(1)), *git_oid_hex(commit_id(2)), rig.alice, "ops/alice"));
  EXPECT_EQ(rig.decider->lock_view().view().refs.at(kMain), commit_id(2));
}

TEST_F(HookTest, AFullQueueDropsAndCountsOneEventPerLandedRef) {
  install();
  for (size_t i = 0; i < kHookQueueCapacity; ++i) ASSERT_EQ(rig.cells.hooks->offer(HookEvent{}), HookOffer::Queued);
  rig.land("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);
  rig.make_durable();
  EXPECT_EQ(tap->dropped(), 1u);
  EXPECT_EQ(events().size(), kHookQueueCapacity);
  EXPECT_EQ(rig.decider->lock_view().view().refs.at(kMain), commit_id(1)) << "the op itself landed";
}

TEST_F(HookTest, WithoutASenderNothingIsBuiltOrCounted) {
  rig.land("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);
  install();  // after the apply: that op's event was never built
  rig.make_durable();
  rig.land("ops/bob", op::SetRef{kMain, commit_id(2), commit_id(1)}, rig.bob);
  rig.make_durable();
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].seq, 1u);
  EXPECT_EQ(tap->dropped(), 0u);
}

TEST_F(HookTest, EventsOfABatchThatNeverBecameDurableNeverLeave) {
  install();
  rig.land("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);
  // Its batch's sync failed: the sequencer never calls after_durable for it.
  // Had a later batch become durable, it would carry only its own events.
  rig.land("ops/bob", op::SetRef{kMain, commit_id(2), commit_id(1)}, rig.bob);
  rig.decider->after_durable({LandedEntry{1, entry_hash(rig.entries[1])}});
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].seq, 1u);
}

TEST(ApplyLandedOp, ViewWindowAndOpenReviews) {
  DeciderRig rig;
  rig.cells.open_reviews = std::make_shared<OpenReviewsCell>();
  rig.cells.open_reviews->queue.config.lapse_after = std::chrono::seconds(60);
  rig.decider = std::make_unique<NodeDecider>(rig.node.public_key(), rig.keys_file,
                                              file_modification_time(rig.keys_file),
                                              rig.cells.key_ring->load(), rig.cells);

  rig.land("ops/alice", op::RequestReview{"r1", commit_id(1), {}, std::nullopt}, rig.alice);
  // An entry the decider did not check itself is decoded in apply.
  rig.apply_unchecked("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);

  {
    auto guard = rig.decider->lock_view();
    EXPECT_EQ(guard.view().position, 2u);
    EXPECT_EQ(guard.view().refs.at(kMain), commit_id(1));
  }
  {
    std::lock_guard<std::mutex> hold(rig.cells.window->mutex);
    const RecentEntriesWindow& window = rig.cells.window->window;
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(window.at(1), rig.entries[1]);
    EXPECT_EQ(window.seq_of_signed_digest(signed_digest("ops/bob", rig.entries[1].payload)), 1u);
    EXPECT_EQ(window.seq_of_entry_hash(*rig.head), 1u);
  }
  EXPECT_EQ(rig.decider->newest_entry_hash_text(), digest_text(*rig.head));
  {
    std::lock_guard<std::mutex> hold(rig.cells.open_reviews->mutex);
    const OpenReviewQueue& queue = rig.cells.open_reviews->queue;
    ASSERT_EQ(queue.reviews.size(), 1u);
    EXPECT_EQ(queue.reviews[0].id, "r1");
    EXPECT_TRUE(queue.reviews[0].started.has_value());
    EXPECT_TRUE(queue.changed);
  }
  // The same bytes, landed, are now a duplicate.
  EXPECT_EQ(refusal_code_of(rig.check(signed_request("ops/bob", view_op(op::SetRef{kMain, commit_id(1), std::nullopt}),
                                                     rig.bob))),
            "duplicate_submission");
}

TEST(RecentEntriesWindow, EvictsTheOldestAndKeepsBothIndexesExact) {
  RecentEntriesWindow window(0, 3);
  EXPECT_EQ(window.base(), 0u);
  EXPECT_EQ(window.newest(), nullptr);
  std::vector<OpEntry> entries;
  std::vector<ContentHash> hashes;
  std::optional<ContentHash> parent;
  for (uint64_t seq = 0; seq < 5; ++seq) {
    OpEntry e = sample_entry(seq, parent);
    // Entry 3 carries the same signed bytes as entry 0, which has left by then.
    if (seq == 3) e.payload = entries[0].payload;
    ContentHash h = entry_hash(e);
    entries.push_back(e);
    hashes.push_back(h);
    remember_window_entry(window, e, h);
    parent = h;
  }
  EXPECT_EQ(window.size(), 3u);
  EXPECT_EQ(window.base(), 2u);
  EXPECT_EQ(window.capacity(), 3u);
  for (uint64_t seq = 0; seq < 5; ++seq) {
    SCOPED_TRACE(seq);
    const bool held = seq >= 2;
    EXPECT_EQ(window.seq_of_entry_hash(hashes[seq]), held ? std::optional<uint64_t>(seq) : std::nullopt);
    EXPECT_EQ(window.find_seq(seq) != nullptr, held);
    if (held) {
      EXPECT_EQ(*window.find_seq(seq), entries[seq]);
    }
  }
  EXPECT_EQ(window.seq_of_signed_digest(signed_digest(entries[1].workspace, entries[1].payload)), std::nullopt);
  EXPECT_EQ(window.seq_of_signed_digest(signed_digest(entries[0].workspace, entries[0].payload)), 3u)
      << "evicting entry 0 must not drop the key entry 3 now holds";
  EXPECT_EQ(window.signed_digest_count(), 3u);
  EXPECT_EQ(window.entry_hash_count(), 3u);
  EXPECT_EQ(window.newest_hash(), hashes[4]);
  // A hash of another codec or length is never a key.
  EXPECT_EQ(window.seq_of_entry_hash(ContentHash{kCodecGitSha1, hashes[4].digest}), std::nullopt);
}

TEST(RecentEntriesWindow, IndexesStayExactOverManyEvictions) {
  // A small window over a long log, some entries repeating the signed bytes
  // of one long evicted: after every landing each held entry is found under
  // both keys, and nothing evicted is.
  const uint64_t capacity = 50;
  RecentEntriesWindow window(0, capacity);
  std::vector<OpEntry> entries;
  std::vector<ContentHash> hashes;
  std::optional<ContentHash> parent;
  for (uint64_t seq = 0; seq < 1500; ++seq) {
    OpEntry e = sample_entry(seq, parent, seq % 13);
    if (seq % 7 == 0 && seq >= 70) e.payload = entries[seq - 70].payload;
    ContentHash h = entry_hash(e);
    remember_window_entry(window, e, h);
    entries.push_back(std::move(e));
    hashes.push_back(h);
    parent = h;

    const uint64_t base = seq + 1 > capacity ? seq + 1 - capacity : 0;
    ASSERT_EQ(window.base(), base);
    for (uint64_t s = base; s <= seq; ++s) {
      ASSERT_EQ(window.seq_of_entry_hash(hashes[s]), s) << "at " << seq;
      ASSERT_EQ(window.seq_of_signed_digest(signed_digest(entries[s].workspace, entries[s].payload)), s)
          << "at " << seq;
    }
    for (uint64_t s = base >= 5 ? base - 5 : 0; s < base; ++s) {
      ASSERT_EQ(window.seq_of_entry_hash(hashes[s]), std::nullopt) << "at " << seq;
    }
    ASSERT_EQ(window.entry_hash_count(), seq + 1 - base);
    ASSERT_EQ(window.signed_digest_count(), seq + 1 - base);
  }
}

TEST(RecentEntriesWindow, HugeEntriesStayWithinTheByteBudgetAndStayIndexed) {
  // Ref-state attestations of a repository with many refs are megabytes
  // each. Among small entries, huge ones (one alone above the budget) come
  // through a window of 40 entries with a budget of 1 MiB: after every
  // landing the bytes held stay within the budget, the newest entries that
  // fit are held in full, and every entry of the count is still found by
  // its signed bytes (duplicates) and by its hash (scope heads), with its
  // hash answered whether held in full or not.
  constexpr uint64_t kCapacity = 40;
  constexpr size_t kBudget = size_t{1} << 20;
  RecentEntriesWindow window(0, kCapacity, 0, kBudget);
  EXPECT_EQ(window.byte_budget(), kBudget);
  std::vector<OpEntry> entries;
  std::vector<ContentHash> hashes;
  std::vector<ContentHash> digests;
  std::optional<ContentHash> parent;
  for (uint64_t seq = 0; seq < 200; ++seq) {
    SCOPED_TRACE(seq);
    size_t extra = seq % 5;
    if (seq % 7 == 3) extra = 300 * 1024;
    if (seq == 150) extra = 3 * kBudget;
    OpEntry e = sample_entry(seq, parent, extra);
    const ContentHash h = entry_hash(e);
    if (seq % 2 == 0) {
      remember_window_entry(window, e, h);
    } else {
      OpEntry moved = e;
      remember_window_entry(window, std::move(moved), h);
    }
    digests.push_back(signed_digest(e.workspace, e.payload));
    entries.push_back(std::move(e));
    hashes.push_back(h);
    parent = h;

    ASSERT_LE(window.entry_bytes(), kBudget);
    const uint64_t base = seq + 1 > kCapacity ? seq + 1 - kCapacity : 0;
    ASSERT_EQ(window.base(), base);
    ASSERT_EQ(window.size(), seq + 1 - base);
    // Held in full: the newest entries, as many as fit (the bytes counted
    // beside a payload are well under 1 KiB an entry).
    size_t held_payloads = 0;
    for (uint64_t s = window.entries_base(); s <= seq; ++s) held_payloads += entries[s].payload.size();
    ASSERT_LE(held_payloads, kBudget);
    if (window.entries_base() > base) {
      const size_t held = seq + 1 - window.entries_base();
      ASSERT_GT(held_payloads + entries[window.entries_base() - 1].payload.size() + 1024 * (held + 1), kBudget);
    }
    for (uint64_t s = base; s <= seq; ++s) {
      ASSERT_EQ(window.seq_of_signed_digest(digests[s]), s) << s;
      ASSERT_EQ(window.seq_of_entry_hash(hashes[s]), s) << s;
      ASSERT_EQ(window.hash_of_seq(s), hashes[s]) << s;
      const OpEntry* held = window.find_seq(s);
      ASSERT_EQ(held != nullptr, s >= window.entries_base()) << s;
      if (held) {
        ASSERT_EQ(*held, entries[s]) << s;
      } else {
        // An entry no longer held in full keeps no large buffer behind.
        ASSERT_LE(window.at(s - base).payload.capacity(), kReusedEntryBytes) << s;
      }
    }
    ASSERT_EQ(window.hash_of_seq(seq + 1), std::nullopt);
    if (base > 0) {
      ASSERT_EQ(window.seq_of_entry_hash(hashes[base - 1]), std::nullopt);
      ASSERT_EQ(window.hash_of_seq(base - 1), std::nullopt);
    }
  }
  // The entry larger than the budget was never kept, and the window went on.
  EXPECT_EQ(window.newest_hash(), hashes.back());
  EXPECT_NE(window.newest(), nullptr);
}

TEST(RecentEntriesWindow, AReusedSlotHoldsExactlyItsNewEntry) {
  // A slot keeps the buffers of the entry it last held and the next entry is
  // copied (or moved) into them: nothing of the evicted entry may survive,
  // whatever its shape. Entries of different shapes follow each other through
  // a window of two, so every slot is reused many times by every shape.
  struct Shape {
    const char* name;
    size_t extra_payload;
    bool signed_entry;
    bool passkey_fields;
    size_t witnesses;
    const char* workspace;
  };
  const Shape kShapes[] = {
      {"long payload, passkey witness", 900, true, true, 2, "ops/a-channel-name-longer-than-inline-text"},
      {"short payload, plain witness", 0, true, false, 0, "ops/b"},
      {"unsigned", 3, false, false, 0, "ops/c"},
      {"medium payload, one witness", 200, true, false, 1, "ops/d"},
  };
  RecentEntriesWindow window(0, 2);
  std::vector<OpEntry> entries;
  std::vector<ContentHash> hashes;
  std::optional<ContentHash> parent;
  for (uint64_t seq = 0; seq < 40; ++seq) {
    const Shape& shape = kShapes[(seq * 3 + seq / 4) % std::size(kShapes)];
    SCOPED_TRACE(std::string(shape.name) + " at seq " + std::to_string(seq));
    OpEntry e = sample_entry(seq, parent, shape.extra_payload);
    e.workspace = shape.workspace;
    if (!shape.signed_entry) e.author_sig.reset();
    if (shape.passkey_fields) {
      e.author_sig->scheme = 2;
      e.author_sig->authenticator_data = std::string(37, 'd');
      e.author_sig->client_data_json = "{\"type\":\"webauthn.get\"}";
      e.author_sig->credential_key = std::string(65, 'k');
    }
    for (size_t w = 0; w < shape.witnesses; ++w) {
      e.witnesses.push_back(Witness{"1e-w" + std::to_string(w), "sig", {}, {}, {}, {}});
    }
    const ContentHash h = entry_hash(e);
    if (seq % 2 == 0) {
      remember_window_entry(window, e, h);
    } else {
      OpEntry moved = e;
      remember_window_entry(window, std::move(moved), h);
    }
    entries.push_back(e);
    hashes.push_back(h);
    parent = h;

    const uint64_t base = seq >= 2 ? seq - 1 : 0;
    ASSERT_EQ(window.base(), base);
    for (uint64_t s = base; s <= seq; ++s) {
      ASSERT_NE(window.find_seq(s), nullptr);
      EXPECT_EQ(*window.find_seq(s), entries[s]);
      EXPECT_EQ(window.seq_of_entry_hash(hashes[s]), s);
      EXPECT_EQ(window.seq_of_signed_digest(signed_digest(entries[s].workspace, entries[s].payload)), s);
    }
    if (base > 0) {
      EXPECT_EQ(window.seq_of_entry_hash(hashes[base - 1]), std::nullopt);
    }
    EXPECT_EQ(window.entry_hash_count(), seq + 1 - base);
    EXPECT_EQ(window.signed_digest_count(), seq + 1 - base);
  }
}

}  // namespace
}  // namespace orvel::testing
