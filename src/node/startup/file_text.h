// Whole-file reads for the start-up's small files (the auth file, the TLS
// material, the lock file and the identity files), through FileSystem.
#pragma once

#include <string>

#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

// Every byte of the file.
Result<std::string, IoError> read_file_bytes(const std::string& path, FileSystem& fs = real_file_system());

// The file as text: content that is not well-formed UTF-8 is an InvalidData
// error "stream did not contain valid UTF-8".
Result<std::string, IoError> read_file_text(const std::string& path, FileSystem& fs = real_file_system());

}  // namespace orvel
