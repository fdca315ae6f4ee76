#include "common/io_error.h"

#include "common/debug_string.h"

#include <cerrno>
#include <cstring>

namespace orvel {

namespace {

IoError::Kind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoError::Kind::NotFound;
    case EACCES: case EPERM: return IoError::Kind::PermissionDenied;
    case EEXIST: return IoError::Kind::AlreadyExists;
    case EINVAL: return IoError::Kind::InvalidInput;
    case EINTR: return IoError::Kind::Interrupted;
    case ENOSPC: case EDQUOT: return IoError::Kind::StorageFull;
    case EISDIR: return IoError::Kind::IsADirectory;
    case ENOTDIR: return IoError::Kind::NotADirectory;
    case EROFS: return IoError::Kind::ReadOnlyFilesystem;
    case EPIPE: return IoError::Kind::BrokenPipe;
    default: return IoError::Kind::Uncategorized;
  }
}

}  // namespace

std::string_view io_error_kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::NotFound: return "NotFound";
    case IoError::Kind::PermissionDenied: return "PermissionDenied";
    case IoError::Kind::AlreadyExists: return "AlreadyExists";
    case IoError::Kind::InvalidInput: return "InvalidInput";
    case IoError::Kind::InvalidData: return "InvalidData";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::WriteZero: return "WriteZero";
    case IoError::Kind::Interrupted: return "Interrupted";
    case IoError::Kind::StorageFull: return "StorageFull";
    case IoError::Kind::IsADirectory: return "IsADirectory";
    case IoError::Kind::NotADirectory: return "NotADirectory";
    case IoError::Kind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoError::Kind::BrokenPipe: return "BrokenPipe";
    case IoError::Kind::Other: return "Other";
    case IoError::Kind::Uncategorized: return "Uncategorized";
  }
  return "Other";
}

bool mentions_storage_full(std::string_view message) {
  for (int code : {ENOSPC, EDQUOT}) {
    const IoError e = IoError::from_errno(code);
    if (message.find(e.text()) != std::string_view::npos || message.find(e.debug()) != std::string_view::npos)
      return true;
  }
  return false;
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind = kind_of_errno(code);
  e.os_code = code;
  return e;
}

IoError IoError::custom(Kind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string IoError::text() const {
  if (os_code == 0) return message;
  return std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")";
}

std::string IoError::debug() const {
  std::string out;
  if (os_code == 0) {
    out = "Custom { kind: ";
    out += io_error_kind_name(kind);
    out += ", error: ";
    append_debug_quoted(out, message);
    out += " }";
    return out;
  }
  out = "Os { code: " + std::to_string(os_code) + ", kind: ";
  out += io_error_kind_name(kind);
  out += ", message: ";
  append_debug_quoted(out, std::strerror(os_code));
  out += " }";
  return out;
}

}  // namespace orvel
