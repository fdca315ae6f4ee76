#include "node/pages/card_image.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvel {

namespace {

// --- the picture ---------------------------------------------------------

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kInk{22, 26, 35};
constexpr Rgb kPaper{236, 239, 244};
constexpr Rgb kAmber{224, 160, 64};
constexpr Rgb kMuted{150, 160, 178};
constexpr Rgb kGrid{36, 42, 55};

struct Glyph {
  char c;
  std::array<const char*, 7> rows;
};

// A 5 by 7 bitmap font with the letters the card writes.
constexpr Glyph kFont[] = {
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
    {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
};

class Canvas {
 public:
  Canvas() : pixels_(static_cast<size_t>(kCardWidth) * kCardHeight, kInk) {}

  void fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Rgb c) {
    for (uint32_t j = y; j < y + h && j < kCardHeight; ++j) {
      for (uint32_t i = x; i < x + w && i < kCardWidth; ++i) pixels_[static_cast<size_t>(j) * kCardWidth + i] = c;
    }
  }

  // Writes `text` with each font cell `scale` pixels square, one blank
  // column between letters; an unknown character is a space.
  void write(uint32_t x, uint32_t y, std::string_view text, uint32_t scale, Rgb c) {
    for (char ch : text) {
      for (const Glyph& g : kFont) {
        if (g.c != ch) continue;
        for (uint32_t row = 0; row < 7; ++row) {
          for (uint32_t col = 0; col < 5; ++col) {
            if (g.rows[row][col] == '#') fill(x + col * scale, y + row * scale, scale, scale, c);
          }
        }
      }
      x += 6 * scale;
    }
  }

  Rgb at(uint32_t x, uint32_t y) const { return pixels_[static_cast<size_t>(y) * kCardWidth + x]; }

 private:
  std::vector<Rgb> pixels_;
};

Canvas draw_card() {
  Canvas canvas;
  // A dotted grid behind everything, then the frame and the words.
  for (uint32_t y = 45; y < kCardHeight; y += 120) {
    for (uint32_t x = 60; x < kCardWidth; x += 120) canvas.fill(x, y, 3, 3, kGrid);
  }
  canvas.fill(0, 0, kCardWidth, 14, kAmber);
  canvas.fill(96, 150, 24, 24, kAmber);
  canvas.write(96, 190, "orvel", 24, kPaper);
  canvas.write(100, 410, "AN INVITATION TO THIS NODE.", 6, kMuted);
  canvas.write(100, 480, "SIGNED OPS. ONE SEQUENCER. GIT.", 4, kMuted);
  canvas.fill(96, 560, 1008, 2, kGrid);
  return canvas;
}

// The filtered scanlines: per row a filter byte, then 3 bytes per pixel.
std::string filtered_rows(const Canvas& canvas) {
  std::string out;
  out.reserve(static_cast<size_t>(kCardHeight) * (1 + 3 * kCardWidth));
  std::string previous(3 * kCardWidth, '\0');
  for (uint32_t y = 0; y < kCardHeight; ++y) {
    std::string row;
    row.reserve(3 * kCardWidth);
    for (uint32_t x = 0; x < kCardWidth; ++x) {
      const Rgb p = canvas.at(x, y);
      row.push_back(static_cast<char>(p.r));
      row.push_back(static_cast<char>(p.g));
      row.push_back(static_cast<char>(p.b));
    }
    if (y > 0 && row == previous) {
      out.push_back(2);  // Up: every byte minus the one above, all zero
      out.append(row.size(), '\0');
    } else {
      out.push_back(1);  // Sub: every byte minus the one a pixel to the left
      for (size_t i = 0; i < row.size(); ++i) {
        const uint8_t left = i >= 3 ? static_cast<uint8_t>(row[i - 3]) : 0;
        out.push_back(static_cast<char>(static_cast<uint8_t>(row[i]) - left));
      }
    }
    previous = std::move(row);
  }
  return out;
}

// --- deflate ----------------------------------------------------------------

class BitWriter {
 public:
  // `count` bits of `value`, least significant first.
  void bits(uint32_t value, int count) {
    acc_ |= static_cast<uint64_t>(value) << fill_;
    fill_ += count;
    while (fill_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ >>= 8;
      fill_ -= 8;
    }
  }
  // A Huffman code, most significant bit first.
  void code(uint32_t code, int length) {
    uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed = (reversed << 1) | ((code >> i) & 1);
    bits(reversed, length);
  }
  std::string finish() {
    if (fill_ > 0) out_.push_back(static_cast<char>(acc_ & 0xFF));
    acc_ = 0;
    fill_ = 0;
    return std::move(out_);
  }

 private:
  std::string out_;
  uint64_t acc_ = 0;
  int fill_ = 0;
};

struct Code {
  uint32_t bits = 0;
  int length = 0;
};

// Canonical Huffman codes for the given lengths (RFC 1951, 3.2.2).
std::vector<Code> canonical_codes(const std::vector<int>& lengths) {
  std::array<uint32_t, 16> count{};
  for (int l : lengths) ++count[static_cast<size_t>(l)];
  count[0] = 0;
  std::array<uint32_t, 16> next{};
  uint32_t code = 0;
  for (size_t bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<Code> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codes[s] = Code{next[static_cast<size_t>(lengths[s])]++, lengths[s]};
  }
  return codes;
}

// Huffman code lengths for the symbol counts, no code longer than
// `limit`; unused symbols get 0. Every alphabet here has at least two used
// symbols (callers make sure), so the code is complete. When the tree is too
// deep the counts are halved (keeping every used symbol at least 1) and the
// tree is built again.
std::vector<int> huffman_lengths(std::vector<uint64_t> counts, int limit) {
  while (true) {
    // (count, node); leaves are 0..n-1, inner nodes follow.
    std::vector<std::pair<uint64_t, size_t>> heap;
    std::vector<size_t> parent(counts.size(), SIZE_MAX);
    for (size_t s = 0; s < counts.size(); ++s) {
      if (counts[s] > 0) heap.emplace_back(counts[s], s);
    }
    auto greater = [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second > b.second; };
    std::make_heap(heap.begin(), heap.end(), greater);
    while (heap.size() > 1) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      const auto a = heap.back();
      heap.pop_back();
      std::pop_heap(heap.begin(), heap.end(), greater);
      const auto b = heap.back();
      heap.pop_back();
      const size_t node = parent.size();
      parent.push_back(SIZE_MAX);
      parent[a.second] = node;
      parent[b.second] = node;
      heap.emplace_back(a.first + b.first, node);
      std::push_heap(heap.begin(), heap.end(), greater);
    }
    std::vector<int> lengths(counts.size(), 0);
    int deepest = 0;
    for (size_t s = 0; s < counts.size(); ++s) {
      if (counts[s] == 0) continue;
      int depth = 0;
      for (size_t n = s; parent[n] != SIZE_MAX; n = parent[n]) ++depth;
      lengths[s] = depth;
      deepest = std::max(deepest, depth);
    }
    if (deepest <= limit) return lengths;
    for (uint64_t& c : counts) {
      if (c > 0) c = c / 2 + 1;
    }
  }
}

// A token of the deflate stream: a literal byte, or a run of `length` copies
// of the byte before (a match at distance 1).
struct Token {
  uint16_t literal_or_length;
  bool match;
};

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

size_t length_symbol(size_t length) {
  size_t sym = 0;
  while (sym + 1 < kLengthBase.size() && kLengthBase[sym + 1] <= length) ++sym;
  return sym;
}

// Literals, and runs of a repeated byte as matches at distance 1.
std::vector<Token> tokenize(const std::string& data) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < data.size()) {
    size_t run = 0;
    if (i > 0) {
      while (run < 258 && i + run < data.size() && data[i + run] == data[i - 1]) ++run;
    }
    if (run >= 3) {
      tokens.push_back(Token{static_cast<uint16_t>(run), true});
      i += run;
    } else {
      tokens.push_back(Token{static_cast<uint8_t>(data[i]), false});
      ++i;
    }
  }
  return tokens;
}

// One final block with Huffman codes made for this data (BTYPE 2).
std::string deflate(const std::string& data) {
  const std::vector<Token> tokens = tokenize(data);
  std::vector<uint64_t> lit_counts(286, 0);
  for (const Token& t : tokens) {
    ++lit_counts[t.match ? 257 + length_symbol(t.literal_or_length) : t.literal_or_length];
  }
  ++lit_counts[256];
  // Distance code 0 (distance 1) is the only one used; code 1 completes the set.
  const std::vector<int> dist_lengths = {1, 1};
  const std::vector<int> lit_lengths = huffman_lengths(lit_counts, 15);
  const std::vector<Code> lit = canonical_codes(lit_lengths);
  const std::vector<Code> dist = canonical_codes(dist_lengths);

  // The code lengths themselves, one code-length symbol each (no run codes).
  std::vector<uint64_t> cl_counts(19, 0);
  for (int l : lit_lengths) ++cl_counts[static_cast<size_t>(l)];
  for (int l : dist_lengths) ++cl_counts[static_cast<size_t>(l)];
  const std::vector<int> cl_lengths = huffman_lengths(cl_counts, 7);
  const std::vector<Code> cl = canonical_codes(cl_lengths);
  constexpr std::array<size_t, 19> kClOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  size_t hclen = 19;
  while (hclen > 4 && cl_lengths[kClOrder[hclen - 1]] == 0) --hclen;

  BitWriter w;
  w.bits(1, 1);          // BFINAL
  w.bits(2, 2);          // BTYPE: dynamic Huffman
  w.bits(286 - 257, 5);  // HLIT
  w.bits(2 - 1, 5);      // HDIST
  w.bits(static_cast<uint32_t>(hclen - 4), 4);
  for (size_t i = 0; i < hclen; ++i) w.bits(static_cast<uint32_t>(cl_lengths[kClOrder[i]]), 3);
  for (int l : lit_lengths) w.code(cl[static_cast<size_t>(l)].bits, cl[static_cast<size_t>(l)].length);
  for (int l : dist_lengths) w.code(cl[static_cast<size_t>(l)].bits, cl[static_cast<size_t>(l)].length);

  for (const Token& t : tokens) {
    if (!t.match) {
      w.code(lit[t.literal_or_length].bits, lit[t.literal_or_length].length);
      continue;
    }
    const size_t sym = length_symbol(t.literal_or_length);
    w.code(lit[257 + sym].bits, lit[257 + sym].length);
    if (kLengthExtra[sym] > 0) w.bits(static_cast<uint32_t>(t.literal_or_length - kLengthBase[sym]), kLengthExtra[sym]);
    w.code(dist[0].bits, dist[0].length);
  }
  w.code(lit[256].bits, lit[256].length);
  return w.finish();
}

uint32_t adler32(const std::string& data) {
  uint32_t a = 1, b = 0;
  for (char c : data) {
    a = (a + static_cast<uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// --- PNG ----------------------------------------------------------------

uint32_t crc32_of(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (char b : bytes) c = table[(c ^ static_cast<uint8_t>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, crc32_of(body));
}

std::string make_card_png() {
  std::string zlib = "\x78\x01";  // deflate, 32 KiB window, no dictionary; (0x7801 % 31) == 0
  const std::string rows = filtered_rows(draw_card());
  zlib += deflate(rows);
  put_u32(zlib, adler32(rows));

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, kCardWidth);
  put_u32(ihdr, kCardHeight);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, adaptive filters, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", zlib);

  // The comment takes the bytes left to the fixed length: its 12 bytes of
  // chunk frame, the keyword, its NUL and the text, padded with spaces.
  constexpr std::string_view kIend = "IEND";
  std::string comment = "Comment";
  comment.push_back('\0');
  comment += "orvel-node invite card: every write here is a signed operation.";
  const size_t used = png.size() + 12 + 12;  // the comment's frame and IEND
  if (used + comment.size() > kCardPngBytes) {
    std::fprintf(stderr, "card image: the picture needs %zu bytes, more than %zu\n", used + comment.size(),
                 kCardPngBytes);
    std::abort();
  }
  comment.append(kCardPngBytes - used - comment.size(), ' ');
  put_chunk(png, "tEXt", comment);
  put_chunk(png, kIend, "");
  return png;
}

}  // namespace

std::string_view card_png() {
  static const std::string bytes = make_card_png();
  return bytes;
}

http::SendOutcome serve_card_png(http::RequestPtr request) {
  http::Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=31536000, immutable"}};
  response.body = std::string(card_png());
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), 200, length);
}

}  // namespace orvel
