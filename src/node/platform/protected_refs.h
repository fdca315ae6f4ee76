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
// and the ref name ("acme/site.git:refs/heads/main"), exact bytes; a line
// without the ".git" protects nothing.
//
// The gate reads the file anew at every decision that asks (landing_gate.h);
// nothing of it is cached.
#pragma once

#include <string_view>

namespace orvel {

// Whether some line of the file's text protects `ref_key`.
bool protected_refs_cover(std::string_view file_text, std::string_view ref_key);

}  // namespace orvel
