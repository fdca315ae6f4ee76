// The compact writer of byte-exact records (log lines, ops, signed pairs).
//
// No white space anywhere; unsigned integers in plain decimal; strings with
// minimal escapes: '"' and '\' get a backslash, 0x08 0x09 0x0A 0x0C 0x0D
// become \b \t \n \f \r, every other byte below 0x20 becomes \u00XX (lower-case
// hex), every other byte (the slash, DEL, UTF-8 sequences) is copied as it is.
// Byte strings are lists of decimal byte values: [7,0,255].
//
//   CompactWriter w;
//   w.begin_object(); w.key("codec"); w.u64(30); w.comma(); w.key("digest");
//   w.bytes("\x07\x00\xff"); w.end_object();      // {"codec":30,"digest":[7,0,255]}
//
// Every call appends to one growable buffer; the writer never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

void append_json_string(std::string& out, std::string_view text);
void append_u64(std::string& out, uint64_t v);
void append_byte_list(std::string& out, std::string_view bytes);

class CompactWriter {
 public:
  CompactWriter() { out_.reserve(128); }
  explicit CompactWriter(std::string& reuse) : out_(std::move(reuse)) { out_.clear(); }

  void begin_object() { out_.push_back('{'); }
  void end_object() { out_.push_back('}'); }
  void begin_list() { out_.push_back('['); }
  void end_list() { out_.push_back(']'); }
  void comma() { out_.push_back(','); }
  // A member key and its colon; `name` is a fixed ASCII key needing no escapes.
  void key(std::string_view name) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\":", 2);
  }
  void string(std::string_view text) { append_json_string(out_, text); }
  void u64(uint64_t v) { append_u64(out_, v); }
  void bytes(std::string_view b) { append_byte_list(out_, b); }
  void null() { out_.append("null", 4); }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void raw(std::string_view text) { out_.append(text); }

  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace orvel
