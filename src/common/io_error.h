// IoError: an operating-system or I/O failure, carried as it came.
//
// Two text forms, used in different places:
//   text():  "No such file or directory (os error 2)", or the message of a
//            custom error ("atomic write path has no parent").
//   debug(): "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"
//            or "Custom { kind: InvalidInput, error: \"atomic write path has no parent\" }".
#pragma once

#include <string>
#include <string_view>

namespace orvel {

struct IoError {
  enum class Kind {
    NotFound, PermissionDenied, AlreadyExists, InvalidInput, InvalidData, UnexpectedEof,
    WriteZero, Interrupted, StorageFull, IsADirectory, NotADirectory, ReadOnlyFilesystem,
    BrokenPipe, Other, Uncategorized,
  };

  Kind kind = Kind::Other;
  int os_code = 0;      // errno for an operating-system error, 0 for a custom one
  std::string message;  // the custom error's text

  static IoError from_errno(int code);
  static IoError custom(Kind kind, std::string message);

  std::string text() const;
  std::string debug() const;
};

std::string_view io_error_kind_name(IoError::Kind kind);

// Whether a message carries, in either text form, an operating-system error
// that means the storage is full (ENOSPC, EDQUOT): how a failure that has
// already become text (a start-up step's message, a refusal of the log's
// writer) is told apart as "the disk is full" rather than any other failure.
bool mentions_storage_full(std::string_view message);

}  // namespace orvel
