#include "common/json_writer.h"

#include <cstring>

namespace orvel {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_u64(std::string& out, uint64_t v) {
  char buf[20];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

namespace {

// "0," .. "255," as text, so a byte costs one table lookup and one copy.
struct ByteTexts {
  char text[256][4];
  uint8_t len[256];
  ByteTexts() {
    for (unsigned v = 0; v < 256; ++v) {
      char* p = text[v];
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
      *p = ',';
      len[v] = static_cast<uint8_t>(p - text[v]);
    }
  }
};
const ByteTexts kByteTexts;

}  // namespace

void append_byte_list(std::string& out, std::string_view bytes) {
  // Up to four characters per byte ("255,"), written through one resize.
  size_t at = out.size();
  out.resize(at + 2 + bytes.size() * 4);
  char* p = out.data() + at;
  *p++ = '[';
  for (unsigned char b : bytes) {
    // Always copy four characters; the comma lands right after the digits.
    std::memcpy(p, kByteTexts.text[b], 4);
    p += kByteTexts.len[b] + 1;
  }
  if (!bytes.empty()) --p;  // the last comma becomes the closing bracket
  *p++ = ']';
  out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace orvel
