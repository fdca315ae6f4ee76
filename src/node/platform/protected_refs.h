// The protected-refs file (named by --protected-refs, written by the
// operator): which ref keys the landing gate guards.
//
//   # release branches and main
//   acme/site.git:refs/heads/main
//   acme/site.git:refs/heads/release/*
//   *
//
// UTF-8 text, one rule a line. A line is taken without its line break and
// trimmed of white space (Unicode White_Space) at both ends; an empty line or
// one whose first character is '#' is ignored. A line ending in '*' protects
// every ref key that begins with its text before that '*' (the line "*"
// protects every ref); any other line protects the ref key equal to it. Ref
// keys are matched as ops name them: the repository with its ".git", ':'
// and the ref name ("acme/site.git:refs/heads/main"), exact bytes.
//
// A rule line is a ref key `owner/name.git:refs/...` that git could hold, or
// the beginning of one followed by '*' ("acme/*", "acme/site.git:refs/tags/*").
// Any other line ("acme/site.git refs/heads/main", "acme/site:refs/heads/main",
// "acme/site.git:main") would match nothing while the operator believes the
// ref protected, so it makes the whole file unusable: the start refuses it,
// and the gate, which reads the file anew at every decision that asks
// (landing_gate.h), refuses as it does for an unreadable file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// The form of a rule line, for the texts that refuse one.
inline constexpr std::string_view kProtectedRefsLineForm =
    "a ref key `owner/name.git:refs/heads/main`, or the beginning of one followed by `*`";

// The first line of the file's text that is no rule (see above): its number,
// counted from 1 over every physical line, and what is wrong with it.
struct ProtectedRefsFault {
  size_t line = 0;
  std::string what;
};
std::optional<ProtectedRefsFault> protected_refs_fault(std::string_view file_text);

// Whether some line of the file's text protects `ref_key`.
bool protected_refs_cover(std::string_view file_text, std::string_view ref_key);

}  // namespace orvel
