// FastCDC, the content-defined chunker of the content store (the 2020 form of
// the algorithm: gear hash, two bytes per step, normalized chunking at level 1).
//
// A cut point is searched from `min` bytes on. Up to `avg` bytes the hash must
// clear the harder mask (log2(avg) + 1 bits), after `avg` the easier one
// (log2(avg) - 1 bits); at `max` bytes the chunk is cut regardless. So every
// chunk but the last is `min` to `max` bytes long, and data no longer than
// `min` is one chunk. Empty data has no chunk.
//
// The constants that fix the cut points are this project's own and must not
// change, since equal content must keep its name:
//   gear[i]   the first 8 bytes, read little-endian, of BLAKE3-256 of the ASCII
//             text "orvel fastcdc gear " followed by i in decimal (0 to 255);
//   masks     kFastCdcMasks below: for every bit count n from 5 to 25, a mask
//             with n bits set, spread over bits 4 to 47 so that a test looks
//             at the last 48 bytes or so (the masks of the FastCDC paper).
// The hash starts at 0 for every chunk; a step adds gear[byte] to the hash
// shifted left by one, and the chunk ends after the byte whose hash clears
// the mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvel {

struct ChunkParams {
  uint32_t min = 0;
  uint32_t avg = 0;
  uint32_t max = 0;
  bool operator==(const ChunkParams&) const = default;
};

// What the merge queue cuts its memo-key texts with.
inline constexpr ChunkParams kQueueChunkParams{4096, 16384, 65536};

// Bounds of the parameters the chunker accepts (min <= avg <= max besides).
inline constexpr uint32_t kFastCdcMinimumMin = 64;
inline constexpr uint32_t kFastCdcMinimumMax = 1048576;
inline constexpr uint32_t kFastCdcAverageMin = 256;
inline constexpr uint32_t kFastCdcAverageMax = 4194304;
inline constexpr uint32_t kFastCdcMaximumMin = 1024;
inline constexpr uint32_t kFastCdcMaximumMax = 16777216;

// Index n holds a mask with n bits set (entries below 5 are unused).
inline constexpr uint64_t kFastCdcMasks[26] = {
    0,
    0,
    0,
    0,
    0,
    0x0000000001804110ULL,
    0x0000000001803110ULL,  // 64 B
    0x0000000018035100ULL,  // 128 B
    0x0000001800035300ULL,  // 256 B
    0x0000019000353000ULL,  // 512 B
    0x0000590003530000ULL,  // 1 KiB
    0x0000d90003530000ULL,  // 2 KiB
    0x0000d90103530000ULL,  // 4 KiB
    0x0000d90303530000ULL,  // 8 KiB
    0x0000d90313530000ULL,  // 16 KiB
    0x0000d90f03530000ULL,  // 32 KiB
    0x0000d90303537000ULL,  // 64 KiB
    0x0000d90703537000ULL,  // 128 KiB
    0x0000d90707537000ULL,  // 256 KiB
    0x0000d91707537000ULL,  // 512 KiB
    0x0000d91747537000ULL,  // 1 MiB
    0x0000d91767537000ULL,  // 2 MiB
    0x0000d93767537000ULL,  // 4 MiB
    0x0000d93777537000ULL,  // 8 MiB
    0x0000d93777577000ULL,  // 16 MiB
    0x0000db3777577000ULL,
};

// Whether the chunker accepts the parameters.
bool chunk_params_accepted(ChunkParams p);

// The chunker for one set of parameters. Construction with parameters it does
// not accept is a programming error and stops the process.
class FastCdc {
 public:
  explicit FastCdc(ChunkParams params);

  // Length of the first chunk of `data` (0 only for empty data).
  size_t cut(std::string_view data) const;
  // The chunks of `data`, in order, as views into it.
  std::vector<std::string_view> chunks(std::string_view data) const;

  // log2(avg) rounded to the nearest integer, and the two masks it selects.
  uint32_t bits() const { return bits_; }
  uint64_t mask_small() const { return mask_s_; }
  uint64_t mask_large() const { return mask_l_; }

 private:
  ChunkParams p_;
  uint32_t bits_;
  uint64_t mask_s_, mask_l_;        // harder before `avg`, easier after
  uint64_t mask_s_ls_, mask_l_ls_;  // the same shifted left by one, for the first byte of a step
};

// The 256-entry gear table (see the top of this file).
const uint64_t* fastcdc_gear();

}  // namespace orvel
