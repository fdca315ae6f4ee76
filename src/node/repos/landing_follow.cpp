#include "node/repos/landing_follow.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include "common/utf8.h"
#include "node/repos/git_child.h"
#include "node/repos/repo_names.h"
#include "oplog/content_hash.h"
#include "view/op_decode.h"

namespace orvel {
namespace {

struct RefMove {
  std::string name;  // "owner/name.git:refs/..."
  std::optional<ContentHash> target;  // absent: a deletion
  std::optional<ContentHash> prev;
};

std::optional<RefMove> ref_move_of(const OpKind& kind) {
  if (const auto* set = std::get_if<op::SetRef>(&kind)) return RefMove{set->name, set->commit, set->prev};
  if (const auto* del = std::get_if<op::DeleteRef>(&kind)) return RefMove{del->name, std::nullopt, del->prev};
  if (const auto* submit = std::get_if<op::Submit>(&kind)) return RefMove{submit->name, submit->commit, submit->prev};
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<GitRun, IoError> git_in(const std::string& repo_dir, std::vector<std::string> args) {
  GitCommand command;
  command.args = std::move(args);
  command.cwd = repo_dir;
  command.env = {{"GIT_DIR", "."}};
  command.out = ChildStream::Discard;
  command.err = ChildStream::Capture;
  return run_git_child(command);
}

}  // namespace

bool may_move_ref(std::string_view payload) {
  return payload.find("SetRef\"") != std::string_view::npos || payload.find("DeleteRef\"") != std::string_view::npos ||
         payload.find("Submit\"") != std::string_view::npos;
}

FollowOutcome GitLandingFollower::follow(std::string_view payload) {
  if (!may_move_ref(payload)) return FollowOutcome::NotARefMove;
  Result<ViewOp, ViewError> op = decode_view_op(payload);
  if (!op) return FollowOutcome::NotARefMove;
  std::optional<RefMove> move = ref_move_of(op->kind);
  if (!move) return FollowOutcome::NotARefMove;

  const size_t colon = move->name.find(':');
  if (colon == std::string::npos) return FollowOutcome::NotServed;
  const std::string repo = move->name.substr(0, colon);
  const std::string ref = move->name.substr(colon + 1);
  // Only a name git would store under that very spelling: a repository a
  // route opens, a ref under refs/ that cannot be read as an option.
  if (!repo.ends_with(".git") || !ref.starts_with("refs/") || holds_unsafe_name_character(ref)) {
    return FollowOutcome::NotServed;
  }
  Result<std::string, IoError> repo_dir = validate_repo_name(root_, repo);
  if (!repo_dir || !is_directory(*repo_dir)) return FollowOutcome::NotServed;

  std::optional<std::string> target_hex;
  if (move->target) {
    target_hex = git_oid_hex(*move->target);
    if (!target_hex) return FollowOutcome::ObjectMissing;
  }
  std::string prev_hex;
  if (move->prev) {
    std::optional<std::string> hex = git_oid_hex(*move->prev);
    if (!hex) return FollowOutcome::GitRefused;
    prev_hex = *hex;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> args;
  if (target_hex) {
    Result<GitRun, IoError> has = git_in(*repo_dir, {"cat-file", "-e", "--end-of-options", *target_hex + "^{object}"});
    if (!has || has->exit_code != 0) return FollowOutcome::ObjectMissing;
    if (prev_hex.empty()) prev_hex.assign(target_hex->size(), '0');
    args = {"update-ref", "-m", "orvel: landed through the API", "--end-of-options", ref, *target_hex, prev_hex};
  } else {
    // Deleting a ref the log did not hold: git has nothing to follow.
    if (prev_hex.empty()) return FollowOutcome::Moved;
    args = {"update-ref", "-m", "orvel: deleted through the API", "-d", "--end-of-options", ref, prev_hex};
  }
  Result<GitRun, IoError> moved = git_in(*repo_dir, std::move(args));
  if (moved && moved->exit_code == 0) return FollowOutcome::Moved;
  const std::string why = moved ? std::string(trim_unicode_white_space(utf8_lossy(moved->err))) : moved.error().text();
  std::fprintf(stderr, "orvel: %s landed in the log, but git did not follow: %s\n", utf8_lossy(move->name).c_str(),
               utf8_lossy(why).c_str());
  return FollowOutcome::GitRefused;
}

}  // namespace orvel
