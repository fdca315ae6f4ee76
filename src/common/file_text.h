// Whole-file reads of small files (operator files, the auth file, TLS
// material, lock and identity files, hook scripts), through FileSystem so a
// test can fail the open or a read. Errors are the operating system's as
// they came; each caller adds its own words around them.
//
//   Result<std::string, IoError> text = read_file_text(path);
//   if (!text) return Err(path + ": " + text.error().text());
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

struct FileReadOptions {
  // Refuse a symbolic link as the last path component (open fails with ELOOP).
  bool no_follow = false;
  // A longer file is the InvalidData error "file is larger than <n> bytes",
  // found without reading it all.
  size_t max_bytes = SIZE_MAX;
};

// Every byte of the file.
Result<std::string, IoError> read_file_bytes(const std::string& path, FileSystem& fs = real_file_system(),
                                             const FileReadOptions& options = {});

// The file as text: content that is not well-formed UTF-8 is an InvalidData
// error "stream did not contain valid UTF-8".
Result<std::string, IoError> read_file_text(const std::string& path, FileSystem& fs = real_file_system(),
                                            const FileReadOptions& options = {});

}  // namespace orvel
