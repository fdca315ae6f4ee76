/*
 * Storing data with store_put leaves its chunks under their own digests plus a JSON manifest that
 * lists them, and the manifest's digest is the name handed back. The store tests rebuild that
 * result by hand, from the chunker, the digest function and the manifest encoder, and compare it
 * with what find returns. Fixed generated text makes every run see the same cuts. The last two
 * tests use no store and pin the exact text of tree entries and errors.
 */
#include "store/mem_store.h"

#include <string>

#include <gtest/gtest.h>

#include "store/store_error.h"
#include "store/tree_entry.h"

namespace orvel {
namespace {

// Xorshift from a fixed nonzero seed, since a zero state would stay zero forever. The remainder 0
// to 25 maps to 'a' to 'z', and a shorter text is a prefix of a longer one.
std::string pseudo_text(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 88172645463325252ULL;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>('a' + x % 26);
  }
  return out;
}

std::string hash_json(const ContentHash& h) {
  std::string out;
  encode_content_hash(out, h);
  return out;
}

// Reads a stored blob back through its manifest's chunk list.
std::string reassemble(const MemStore& store, const std::vector<ContentHash>& chunks) {
  std::string out;
  for (const ContentHash& c : chunks) {
    // A missing chunk is a non-fatal failure, because the fatal ASSERT macros cannot be used in a
    // function that returns a value. The loop goes on and the result comes out short.
    const std::string* bytes = store.find(c);
    if (!bytes) ADD_FAILURE() << "missing chunk " << digest_text(c);
    else out += *bytes;
  }
  return out;
}

TEST(MemStore, TheNameIsTheDigestOfTheManifestNotOfTheData) {
  MemStore store;
  Result<ContentHash, StoreError> h = store_put(store, "hello", kQueueChunkParams);
  ASSERT_TRUE(h.ok());
  // Key order and spacing matter here, since the name is a digest of these exact bytes. Five bytes
  // are below the minimum of 4096, so the only chunk is the whole input.
  const std::string manifest = "{\"format_version\":1,\"params\":{\"min\":4096,\"avg\":16384,\"max\":65536},\"len\":5,"
                               "\"chunks\":[" + hash_json(blake3_content_hash("hello")) + "]}";
  EXPECT_EQ(*h, blake3_content_hash(manifest));
  EXPECT_NE(*h, blake3_content_hash("hello"));
  // Fatal on null, because the next check dereferences the pointer.
  ASSERT_NE(store.find(*h), nullptr);
  EXPECT_EQ(*store.find(*h), manifest);
  EXPECT_EQ(store.size(), 2u);  // the chunk and the manifest
  ASSERT_NE(store.find(blake3_content_hash("hello")), nullptr);
}

TEST(MemStore, EmptyDataIsAManifestAlone) {
  MemStore store;
  Result<ContentHash, StoreError> h = store_put(store, "", kQueueChunkParams);
  ASSERT_TRUE(h.ok());
  // Empty input yields no chunks, so the manifest is the only entry.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(*store.find(*h), "{\"format_version\":1,\"params\":{\"min\":4096,\"avg\":16384,\"max\":65536},\"len\":0,"
                             "\"chunks\":[]}");
}

TEST(MemStore, EqualDataGetsEqualNamesAndIsStoredOnce) {
  MemStore store;
  std::string text = pseudo_text(150000);
  ContentHash a = *store_put(store, text, kQueueChunkParams);
  size_t entries = store.size();
  ContentHash b = *store_put(store, text, kQueueChunkParams);
  EXPECT_EQ(a, b);
  EXPECT_EQ(store.size(), entries);
  // Another store, the same name.
  MemStore other;
  EXPECT_EQ(*store_put(other, text, kQueueChunkParams), a);
  // Other parameters are another manifest, hence another name.
  EXPECT_NE(*store_put(other, text, ChunkParams{1024, 8192, 65536}), a);
}

TEST(MemStore, ChunkingOfShortAndLongTexts) {
  struct Case {
    size_t len;
    size_t min_chunks, max_chunks;
  };
  // Up to 4096 bytes, the minimum, there is a single chunk. For 200000 bytes, three chunks of at
  // most 65536 cover only 196608, so at least four are needed.
  const Case cases[] = {{1, 1, 1}, {4096, 1, 1}, {4097, 1, 2}, {200000, 4, 48}};
  for (const Case& c : cases) {
    MemStore store;
    std::string text = pseudo_text(c.len);
    ContentHash name = *store_put(store, text, kQueueChunkParams);
    // The manifest lists the chunker's cuts, each stored under its digest.
    Manifest m;
    m.params = kQueueChunkParams;
    m.len = c.len;
    for (std::string_view chunk : FastCdc(kQueueChunkParams).chunks(text)) m.chunks.push_back(blake3_content_hash(chunk));
    ASSERT_NE(store.find(name), nullptr);
    EXPECT_EQ(*store.find(name), encode_manifest(m)) << c.len;
    // This count holds only while all chunks differ, because a repeated chunk would be listed
    // twice but stored once.
    EXPECT_EQ(store.size(), m.chunks.size() + 1) << c.len;
    EXPECT_GE(m.chunks.size(), c.min_chunks) << c.len;
    EXPECT_LE(m.chunks.size(), c.max_chunks) << c.len;
    for (size_t i = 0; i < m.chunks.size(); ++i) {
      size_t n = store.find(m.chunks[i])->size();
      EXPECT_LE(n, 65536u);
      // The last chunk is whatever remains, so it may be shorter than the minimum.
      if (i + 1 < m.chunks.size()) {
        EXPECT_GE(n, 4096u);
      }
    }
    EXPECT_EQ(reassemble(store, m.chunks), text) << c.len;
  }
}

TEST(MemStore, ChunksSharedBetweenBlobsAreStoredOnce) {
  MemStore store;
  std::string base = pseudo_text(300000);
  (void)store_put(store, base, kQueueChunkParams);
  size_t after_first = store.size();
  std::string edited = base;
  // Picks a letter that differs from the present one, so the content surely changes while the
  // length stays the same. Chunks that end before this offset keep their cuts and digests; the
  // manifest is always a new entry.
  edited[250000] = edited[250000] == 'a' ? 'b' : 'a';
  (void)store_put(store, edited, kQueueChunkParams);
  // The edit touches one or two chunks; the other chunks are already there.
  EXPECT_LE(store.size() - after_first, 3u + 1u);
}

TEST(MemStore, PutBlobKeepsTheFirstCopy) {
  MemStore store;
  // Unlike store_put, this writes no manifest, so the name is the digest of the bytes themselves
  // and one entry results.
  ContentHash h = put_blob(store, "abc");
  EXPECT_EQ(h, blake3_content_hash("abc"));
  EXPECT_EQ(put_blob(store, "abc"), h);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(*store.find(h), "abc");
  EXPECT_EQ(store.find(blake3_content_hash("abd")), nullptr);
}

TEST(TreeEntry, JsonForms) {
  ContentHash a{kCodecBlake3, std::string("\x01\x02", 2)};
  // A byte above 127 must print as 255, not as a negative number.
  ContentHash b{kCodecBlake3, std::string("\xff", 1)};
  // An empty digest is still a hash and prints as an object with an empty list, whereas an absent
  // base prints as null.
  ContentHash c{kCodecBlake3, std::string()};
  struct Case {
    TreeEntry entry;
    std::string json;
  };
  const Case cases[] = {
      {TreeEntry{TreeEntry::File{a}}, R"({"File":{"blob":{"codec":30,"digest":[1,2]}}})"},
      {TreeEntry{TreeEntry::Conflict{std::nullopt, a, b}},
       R"({"Conflict":{"base":null,"left":{"codec":30,"digest":[1,2]},"right":{"codec":30,"digest":[255]}}})"},
      {TreeEntry{TreeEntry::Conflict{c, b, a}},
       R"({"Conflict":{"base":{"codec":30,"digest":[]},"left":{"codec":30,"digest":[255]},"right":{"codec":30,"digest":[1,2]}}})"},
  };
  for (const Case& k : cases) EXPECT_EQ(encode_tree_entry(k.entry), k.json);
}

TEST(StoreError, DebugForms) {
  struct Case {
    StoreError error;
    std::string text;
  };
  // The codec number is printed as given, 30 or 17. Quotes and newlines inside a message come out
  // escaped, and errno 2 is ENOENT, whose kind and system message both appear.
  const Case cases[] = {
      {StoreError{StoreError::NotFound{ContentHash{30, std::string("\x01\x02", 2)}}},
       "NotFound(ContentHash { codec: 30, digest: [1, 2] })"},
      {StoreError{StoreError::HashMismatch{ContentHash{17, ""}}}, "HashMismatch(ContentHash { codec: 17, digest: [] })"},
      {StoreError{StoreError::BadManifest{"bad \"len\"\n"}}, "BadManifest(\"bad \\\"len\\\"\\n\")"},
      {StoreError{StoreError::Io{IoError::from_errno(2)}},
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
  };
  for (const Case& c : cases) EXPECT_EQ(store_error_debug(c.error), c.text);
}

}  // namespace
}  // namespace orvel
