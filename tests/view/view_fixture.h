// Small builders for view tests: hashes from numbers, ops from kinds, views
// folded from a list of kinds.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "oplog/content_hash.h"
#include "view/op_fixtures.h"
#include "view/apply_op.h"
#include "view/materialized_view.h"
#include "view/validate_op.h"
#include "view/view_error.h"
#include "view/view_op.h"

namespace orvel::test {

inline const std::string kMain(kMainRef);

// A git SHA-1 commit id whose 20 bytes all derive from n.
inline ContentHash commit(unsigned n) {
  std::string d(20, '\0');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((n * 31 + i * 7) & 0xff);
  d[0] = static_cast<char>(n & 0xff);
  d[1] = static_cast<char>((n >> 8) & 0xff);
  return ContentHash{kCodecGitSha1, d};
}

// A BLAKE3 key id whose 32 bytes derive from n.
inline ContentHash key(unsigned n) {
  std::string d(32, '\0');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((n * 13 + i * 5 + 1) & 0xff);
  d[0] = static_cast<char>(n & 0xff);
  d[1] = static_cast<char>((n >> 8) & 0xff);
  return ContentHash{kCodecBlake3, d};
}

// Applies every kind in order; a refusal fails the calling test with its text.
inline void apply_all(MaterializedView& view, const std::vector<OpKind>& kinds) {
  for (const OpKind& k : kinds) {
    Status<ViewError> s = apply_op(view, op_of(k));
    if (!s) ADD_FAILURE() << "setup op " << op_kind_name(k) << " refused: " << s.error().debug();
  }
}

inline MaterializedView view_of(const std::vector<OpKind>& kinds) {
  MaterializedView view;
  apply_all(view, kinds);
  return view;
}

// The expected answer of validate_op: success, or the variant and its whole text.
struct Expect {
  std::optional<ViewError::Kind> kind;  // absent: the op is valid
  std::string message;
};
inline Expect valid() { return Expect{}; }
inline Expect refused(ViewError::Kind kind, std::string message) { return Expect{kind, std::move(message)}; }

// One row of a validation table.
struct ValidateCase {
  std::string name;
  std::vector<OpKind> setup;
  OpKind op;
  Expect expect;
};

inline void run_validate_table(const std::vector<ValidateCase>& cases) {
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    MaterializedView view = view_of(c.setup);
    MaterializedView before = view;
    Status<ViewError> got = validate_op(view, op_of(c.op));
    EXPECT_EQ(view, before) << "validate_op changed the view";
    if (!c.expect.kind) {
      EXPECT_TRUE(got.ok()) << got.error().debug();
      continue;
    }
    ASSERT_FALSE(got.ok()) << "accepted";
    EXPECT_EQ(view_error_kind_name(got.error().kind), view_error_kind_name(*c.expect.kind));
    EXPECT_EQ(got.error().message, c.expect.message);
  }
}

// Common op builders.
inline op::BindKey bind(std::string op, unsigned k, std::optional<std::string> channel = std::nullopt) {
  return op::BindKey{std::move(op), key(k), std::move(channel)};
}
inline op::RequestReview request(std::string id, unsigned target, std::vector<std::string> reviewers,
                                 std::optional<std::string> target_ref = std::nullopt) {
  return op::RequestReview{std::move(id), commit(target), std::move(reviewers), std::move(target_ref)};
}
inline op::PostVerdict approve(std::string id, std::string reviewer) {
  return op::PostVerdict{std::move(id), std::move(reviewer), Verdict::Approve, ""};
}
inline op::PostVerdict reject(std::string id, std::string reviewer) {
  return op::PostVerdict{std::move(id), std::move(reviewer), Verdict::RequestChanges, ""};
}
inline op::CreateChange create_change(std::string id, std::string owner, std::string workspace, unsigned base,
                                      std::string idem) {
  return op::CreateChange{std::move(id), std::move(owner), std::move(workspace), commit(base), std::move(idem),
                          std::nullopt, {}};
}

}  // namespace orvel::test
