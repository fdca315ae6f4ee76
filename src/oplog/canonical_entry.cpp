#include "oplog/canonical_entry.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "common/byte_count.h"
#include "common/json_writer.h"
#include "common/utf8.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ORVEL_CANONICAL_AVX2 1
#include <immintrin.h>
#else
#define ORVEL_CANONICAL_AVX2 0
#endif

namespace orvel {

namespace {

#if ORVEL_CANONICAL_AVX2
// The body of a byte list (between '[' and ']', n > 0 bytes) checked 32
// bytes at a time: only digits and commas; no empty element (a comma first,
// last or after a comma); at most three digits an element; no leading zero;
// no three-digit element above 255. Bit i of each mask is byte i of a 64-byte
// window whose upper half is the look-ahead; rules are checked for the lower
// half, and the window moves on by 32.
struct ListMasks {
  uint32_t digit, comma, zero, two, five, above_two, above_five;
};

#define ORVEL_LIST_AVX2 __attribute__((target("avx2")))

ORVEL_LIST_AVX2 inline uint32_t list_bits(__m256i m) { return static_cast<uint32_t>(_mm256_movemask_epi8(m)); }

// Bytes whose value minus '0' is at most k (as unsigned: digits 0..k).
ORVEL_LIST_AVX2 inline uint32_t list_at_most(__m256i x, char k) {
  return list_bits(_mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(k)), x));
}

ORVEL_LIST_AVX2 inline ListMasks list_masks(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i x = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
  const uint32_t digit = list_at_most(x, 9);
  ListMasks m;
  m.digit = digit;
  m.comma = list_bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(',')));
  m.zero = list_bits(_mm256_cmpeq_epi8(x, _mm256_setzero_si256()));
  m.two = list_bits(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(2)));
  m.five = list_bits(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(5)));
  m.above_two = digit & ~list_at_most(x, 2);
  m.above_five = digit & ~list_at_most(x, 5);
  return m;
}

// Masks of the 32 bytes at body + at of a body of n bytes; bytes past the
// body count as none of the classes (positions past n are cut off anyway).
ORVEL_LIST_AVX2 inline ListMasks list_masks_at(const char* body, size_t n, size_t at, const char* end) {
  if (at >= n) return ListMasks{};
  const size_t have = static_cast<size_t>(end - (body + at));
  if (have >= 32) return list_masks(body + at);
  alignas(32) char tail[32] = {};
  std::memcpy(tail, body + at, have);
  return list_masks(tail);
}

inline uint64_t list_widen(uint32_t lo, uint32_t hi) { return uint64_t{lo} | (uint64_t{hi} << 32); }

// `body` points at n > 0 bytes; `end` bounds what may be read.
ORVEL_LIST_AVX2 bool byte_list_body_valid_avx2(const char* body, size_t n, const char* end) {
  uint64_t term_before = 1;  // the '[' ends "the element before the first"
  ListMasks lo = list_masks_at(body, n, 0, end);
  // Up to and with the window that holds the closing bracket (position n).
  for (size_t at = 0; at <= n; at += 32) {
    const ListMasks hi = list_masks_at(body, n, at + 32, end);
    const size_t left = n - at;
    const uint64_t in_range = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
    const uint64_t up_to_end = left >= 63 ? ~uint64_t{0} : (uint64_t{1} << (left + 1)) - 1;  // the ']' too
    const uint64_t digit = list_widen(lo.digit, hi.digit) & in_range;
    const uint64_t comma = list_widen(lo.comma, hi.comma) & in_range;
    const uint64_t term = comma | ~in_range;
    const uint64_t prev_term = (term << 1) | term_before;
    const uint64_t start = digit & prev_term;
    const uint64_t next_digit = digit >> 1;
    const uint64_t above_five = list_widen(lo.above_five, hi.above_five);
    const uint64_t too_big =
        list_widen(lo.above_two, hi.above_two) |
        (list_widen(lo.two, hi.two) & ((above_five >> 1) | ((list_widen(lo.five, hi.five) >> 1) & (above_five >> 2))));
    const uint64_t bad = (in_range & ~(digit | comma)) | (term & prev_term & up_to_end) |
                         (digit & next_digit & (digit >> 2) & (digit >> 3)) |
                         (start & list_widen(lo.zero, hi.zero) & next_digit) |
                         (start & next_digit & (digit >> 2) & too_big);
    if (static_cast<uint32_t>(bad) != 0) return false;
    term_before = (term >> 31) & 1;
    lo = hi;
  }
  return true;
}

// The same rules 64 bytes at a time with AVX-512BW, finding the closing
// bracket on the way (the first byte that is neither digit nor comma must be
// it). Returns the bracket, or null when the list is not canonical or does
// not close before `end`. Bytes at and past `end` are never read.
#define ORVEL_LIST_AVX512 __attribute__((target("avx512f,avx512bw")))

struct WideListMasks {
  uint64_t digit, comma, zero, two, five, above_two, above_five, other;
};

ORVEL_LIST_AVX512 inline WideListMasks wide_list_masks(const char* p, const char* end) {
  const size_t have = p < end ? static_cast<size_t>(end - p) : 0;
  const __mmask64 valid = have >= 64 ? ~__mmask64{0} : (__mmask64{1} << have) - 1;
  const __m512i v = _mm512_maskz_loadu_epi8(valid, p);
  const __m512i x = _mm512_sub_epi8(v, _mm512_set1_epi8('0'));
  WideListMasks m;
  m.digit = _mm512_mask_cmple_epu8_mask(valid, x, _mm512_set1_epi8(9));
  m.comma = _mm512_mask_cmpeq_epi8_mask(valid, v, _mm512_set1_epi8(','));
  m.zero = _mm512_mask_cmpeq_epi8_mask(valid, x, _mm512_setzero_si512());
  m.two = _mm512_mask_cmpeq_epi8_mask(valid, x, _mm512_set1_epi8(2));
  m.five = _mm512_mask_cmpeq_epi8_mask(valid, x, _mm512_set1_epi8(5));
  m.above_two = m.digit & ~_mm512_cmple_epu8_mask(x, _mm512_set1_epi8(2));
  m.above_five = m.digit & ~_mm512_cmple_epu8_mask(x, _mm512_set1_epi8(5));
  m.other = ~(m.digit | m.comma);  // bytes past `end` included
  return m;
}

ORVEL_LIST_AVX512 const char* byte_list_close_avx512(const char* body, const char* end) {
  if (body < end && *body == ']') return body;  // the empty list
  uint64_t term_before = 1;  // the '[' ends "the element before the first"
  WideListMasks cur = wide_list_masks(body, end);
  for (const char* at = body;; at += 64) {
    const bool closes_here = cur.other != 0;
    const unsigned close = closes_here ? static_cast<unsigned>(__builtin_ctzll(cur.other)) : 64;
    const uint64_t in_range = close >= 64 ? ~uint64_t{0} : (uint64_t{1} << close) - 1;
    WideListMasks next{};
    if (!closes_here) {
      next = wide_list_masks(at + 64, end);
    }
    // Digits of the next window up to its first other byte: the look-ahead.
    const uint64_t next_digit =
        next.digit & (next.other == 0 ? ~uint64_t{0} : (uint64_t{1} << __builtin_ctzll(next.other)) - 1);
    const uint64_t digit = cur.digit & in_range;
    const uint64_t comma = cur.comma & in_range;
    const uint64_t term = comma | ~in_range;
    const uint64_t prev_term = (term << 1) | term_before;
    const uint64_t start = digit & prev_term;
    const uint64_t d1 = (digit >> 1) | (next_digit << 63);
    const uint64_t d2 = (digit >> 2) | (next_digit << 62);
    const uint64_t d3 = (digit >> 3) | (next_digit << 61);
    const uint64_t a5_1 = (cur.above_five >> 1) | (next.above_five << 63);
    const uint64_t a5_2 = (cur.above_five >> 2) | (next.above_five << 62);
    const uint64_t f5_1 = (cur.five >> 1) | (next.five << 63);
    const uint64_t too_big = cur.above_two | (cur.two & (a5_1 | (f5_1 & a5_2)));
    const uint64_t up_to_close = close >= 63 ? ~uint64_t{0} : (uint64_t{1} << (close + 1)) - 1;
    const uint64_t bad = (term & prev_term & up_to_close) | (digit & d1 & d2 & d3) | (start & cur.zero & d1) |
                         (start & d1 & d2 & too_big);
    if (bad != 0) return nullptr;
    if (closes_here) {
      const char* bracket = at + close;
      return bracket < end && *bracket == ']' ? bracket : nullptr;
    }
    term_before = term >> 63;
    cur = next;
  }
}

#undef ORVEL_LIST_AVX512

bool cpu_can_check(ListCheckKind kind) {
  __builtin_cpu_init();
  switch (kind) {
    case ListCheckKind::kScalar:
      return true;
    case ListCheckKind::kAvx2:
      return __builtin_cpu_supports("avx2");
    case ListCheckKind::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
  return false;
}
#else
bool cpu_can_check(ListCheckKind kind) { return kind == ListCheckKind::kScalar; }
#endif

ListCheckKind best_list_check() {
  for (ListCheckKind kind : {ListCheckKind::kAvx512, ListCheckKind::kAvx2})
    if (cpu_can_check(kind)) return kind;
  return ListCheckKind::kScalar;
}

// Chosen on first use; racing first uses store the same value.
std::atomic<int> g_list_check{-1};

ListCheckKind list_check_kind() {
  int kind = g_list_check.load(std::memory_order_relaxed);
  if (kind < 0) [[unlikely]] {
    kind = static_cast<int>(best_list_check());
    g_list_check.store(kind, std::memory_order_relaxed);
  }
  return static_cast<ListCheckKind>(kind);
}

#if ORVEL_CANONICAL_AVX2
#undef ORVEL_LIST_AVX2
#endif

#if ORVEL_CANONICAL_AVX2
// The bytes of a list a vector check found canonical: elements of one to
// three digits, none above 255, between single commas. Without a branch per
// digit: each byte stores the element read so far, and only a comma moves on.
void bytes_of_checked_list(const char* p, const char* close, std::string& out) {
  if (p == close) {
    out.clear();
    return;
  }
  out.resize(count_byte(std::string_view(p, static_cast<size_t>(close - p)), ',') + 1);
  char* d = out.data();
  unsigned v = 0;
  for (; p != close; ++p) {
    const unsigned c = static_cast<unsigned char>(*p);
    const bool comma = c == ',';
    *d = static_cast<char>(v);
    d += comma;
    v = comma ? 0u : v * 10 + (c - '0');
  }
  *d = static_cast<char>(v);
}
#endif

// A cursor over the record that only moves forward over what the canonical
// encoding allows at each place; any other byte ends the read with false.
// Nothing is read at or past the end of the bytes it was given.
class CanonicalCursor {
 public:
  explicit CanonicalCursor(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool at_end() const { return p_ == end_; }
  const char* position() const { return p_; }

  // A fixed text (a string literal, its NUL not counted), compared inline.
  template <size_t N>
  bool literal(const char (&text)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool next_is(char c) const { return p_ != end_ && *p_ == c; }

  // An unsigned number as append_u64 writes it, not above `max`.
  bool number(uint64_t max, uint64_t& out) {
    unsigned d = digit();
    if (d > 9) return false;
    ++p_;
    uint64_t v = d;
    if (d != 0) {
      while ((d = digit()) <= 9) {
        if (v > (max - d) / 10) return false;  // above max, or would overflow
        v = v * 10 + d;
        ++p_;
      }
    } else if (digit() <= 9) {
      return false;  // a leading zero
    }
    if (v > max) return false;
    out = v;
    return true;
  }

  // A list of byte values as append_byte_list writes it; with `out`, the bytes.
  bool byte_list(std::string* out) {
#if ORVEL_CANONICAL_AVX2
    if (const ListCheckKind kind = list_check_kind(); kind != ListCheckKind::kScalar) {
      // Checked on the vector unit first: the closing bracket found, and what
      // lies before it canonical. The bytes are then read without a check.
      if (!next_is('[')) return false;
      const char* body = p_ + 1;
      const char* close = nullptr;
      if (kind == ListCheckKind::kAvx512) {
        close = byte_list_close_avx512(body, end_);
        if (!close) return false;
      } else {
        close = static_cast<const char*>(std::memchr(body, ']', static_cast<size_t>(end_ - body)));
        if (!close) return false;
        const size_t n = static_cast<size_t>(close - body);
        if (n > 0 && !byte_list_body_valid_avx2(body, n, end_)) return false;
      }
      if (out) bytes_of_checked_list(body, close, *out);
      p_ = close + 1;
      return true;
    }
#endif
    if (out) out->clear();
    if (!literal("[")) return false;
    if (out) {
      // One byte per comma, and one more: reserved at once.
      if (const auto* close = static_cast<const char*>(std::memchr(p_, ']', static_cast<size_t>(end_ - p_))))
        out->reserve(count_byte(std::string_view(p_, static_cast<size_t>(close - p_)), ',') + 1);
    }
    if (next_is(']')) {
      ++p_;
      return true;
    }
    while (true) {
      unsigned v = digit();
      if (v > 9) return false;
      ++p_;
      if (v != 0) {
        if (unsigned d1 = digit(); d1 <= 9) {
          v = v * 10 + d1;
          ++p_;
          if (unsigned d2 = digit(); d2 <= 9) {
            v = v * 10 + d2;
            ++p_;
            if (v > 255) return false;
          }
        }
      }
      if (out) out->push_back(static_cast<char>(v));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // A string without escapes or control characters, valid UTF-8: the form
  // append_json_string gives every string that needs no escape.
  bool string(std::string* out) {
    if (!literal("\"")) return false;
    const char* const start = p_;
    const char* q = p_;  // a local cursor: the loop keeps it in a register
    unsigned char high = 0;
    while (true) {
      if (q == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c < 0x20 || c == '\\') return false;
      high |= c;
      ++q;
    }
    const std::string_view text(start, static_cast<size_t>(q - start));
    p_ = q + 1;
    if ((high & 0x80) && !utf8_valid(text)) return false;
    if (out) out->assign(text.data(), text.size());
    return true;
  }

  bool witness(Witness* w) {
    if (!literal("{\"key_id\":") || !string(w ? &w->key_id : nullptr) || !literal(",\"signature\":") ||
        !byte_list(w ? &w->signature : nullptr))
      return false;
    if (w) {
      w->scheme.reset();
      w->authenticator_data.reset();
      w->client_data_json.reset();
      w->credential_key.reset();
    }
    if (literal(",\"scheme\":")) {
      uint64_t scheme = 0;
      if (!number(65535, scheme)) return false;
      if (w) w->scheme = static_cast<uint16_t>(scheme);
    }
    if (literal(",\"authenticator_data\":") && !optional_bytes(w ? &w->authenticator_data : nullptr)) return false;
    if (literal(",\"client_data_json\":") && !optional_bytes(w ? &w->client_data_json : nullptr)) return false;
    if (literal(",\"credential_key\":") && !optional_bytes(w ? &w->credential_key : nullptr)) return false;
    return literal("}");
  }

 private:
  unsigned digit() const { return p_ != end_ ? static_cast<unsigned>(static_cast<unsigned char>(*p_)) - '0' : 10u; }

  bool optional_bytes(std::optional<std::string>* out) {
    if (!out) return byte_list(nullptr);
    return byte_list(&out->emplace());
  }

  const char* p_;
  const char* const end_;
};

bool read_canonical_parent(CanonicalCursor& in, CanonicalLinks& links) {
  links.has_parent = false;
  if (in.literal("null")) return true;
  uint64_t codec = 0;
  if (!in.literal("{\"codec\":") || !in.number(255, codec) || !in.literal(",\"digest\":")) return false;
  const char* const list = in.position();
  if (!in.byte_list(nullptr)) return false;
  links.parent_digest_text = std::string_view(list, static_cast<size_t>(in.position() - list));
  if (!in.literal("}")) return false;
  links.has_parent = true;
  links.parent_codec = static_cast<uint8_t>(codec);
  return true;
}

}  // namespace

bool select_list_check(ListCheckKind kind) {
  if (!cpu_can_check(kind)) return false;
  g_list_check.store(static_cast<int>(kind), std::memory_order_relaxed);
  return true;
}

void select_best_list_check() { g_list_check.store(static_cast<int>(best_list_check()), std::memory_order_relaxed); }

bool CanonicalLinks::parent_is(const uint8_t* digest) const {
  if (!has_parent || parent_codec != kCodecBlake3) return false;
  // At most "255," for each of the 32 bytes, and the brackets.
  thread_local std::string text;
  text.clear();
  append_byte_list(text, std::string_view(reinterpret_cast<const char*>(digest), 32));
  return text == parent_digest_text;
}

std::optional<ContentHash> CanonicalLinks::parent() const {
  if (!has_parent) return std::nullopt;
  ContentHash h{parent_codec, {}};
  CanonicalCursor list(parent_digest_text);
  list.byte_list(&h.digest);  // read once already: it is a canonical list
  return h;
}

size_t read_canonical_record(std::string_view bytes, CanonicalLinks& links, OpEntry* entry) {
  CanonicalCursor in(bytes);
  if (!in.literal("{\"format_version\":1,\"parent\":") || !read_canonical_parent(in, links) ||
      !in.literal(",\"seq\":") || !in.number(UINT64_MAX, links.seq) || !in.literal(",\"workspace\":") ||
      !in.string(entry ? &entry->workspace : nullptr) || !in.literal(",\"payload\":") ||
      !in.byte_list(entry ? &entry->payload : nullptr) || !in.literal(",\"witnesses\":["))
    return 0;
  if (entry) entry->witnesses.clear();
  if (!in.next_is(']')) {
    while (true) {
      Witness* w = entry ? &entry->witnesses.emplace_back() : nullptr;
      if (!in.witness(w)) return 0;
      if (in.literal("]")) break;
      if (!in.literal(",")) return 0;
    }
  } else {
    in.literal("]");
  }
  if (entry) entry->author_sig.reset();
  if (in.literal(",\"author_sig\":") && !in.witness(entry ? &entry->author_sig.emplace() : nullptr)) return 0;
  if (!in.literal("}")) return 0;
  if (entry) {
    entry->format_version = 1;
    entry->seq = links.seq;
    entry->parent = links.parent();
  }
  return static_cast<size_t>(in.position() - bytes.data());
}

bool read_canonical_entry(std::string_view line, CanonicalLinks& links, OpEntry* entry) {
  return read_canonical_record(line, links, entry) == line.size() && !line.empty();
}

}  // namespace orvel
