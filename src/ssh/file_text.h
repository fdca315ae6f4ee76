// Whole-file reads of the small files orvel-ssh decides on: the handoff
// file and the accounts file. Each is read once per process.
#pragma once

#include <string>

#include "common/io_error.h"
#include "common/result.h"

namespace orvel::ssh {

// The file as text. A file whose bytes are not well-formed UTF-8 is the
// InvalidData error "stream did not contain valid UTF-8"; a missing file is
// the NotFound error, for the caller to treat as it must.
Result<std::string, IoError> read_text_file(const std::string& path);

}  // namespace orvel::ssh
