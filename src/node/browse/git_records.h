// Reading what the pages ask git to print field by field. Every field is
// ended by a NUL (`%x00` in the format) and every record too (`-z`), because
// NUL is the one byte no field can hold: git ends an ident, a subject, a
// body or a path at a NUL in the object it reads, while 0x1F, a tab, a line
// feed and a space all stand in author names, subjects and paths as pushed.
//
//   git log -z --format=%H%x00%an%x00%at <commit>
//     -> "<id>\0Eve\t0\0" "1700000000\0<id>\0..."   three fields a record
//
// split_nul_records groups the pieces three by three; a record that would
// begin with anything but an object id, or that is short of fields at the
// end of the text, is not a record.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvel {

// True for 40 or 64 lower-case hexadecimal digits (a SHA-1 or SHA-256 id).
bool is_object_id_text(std::string_view text);

// The records of `text`, `fields` NUL-separated fields each, records
// NUL-separated too. The first field of every record must be an object id;
// reading stops at the first record that does not begin with one (the
// output is not what was asked for) and drops a last record short of fields
// (output cut mid-record). Views into `text`, which must outlive them.
std::vector<std::vector<std::string_view>> split_nul_records(std::string_view text, std::size_t fields);

}  // namespace orvel
