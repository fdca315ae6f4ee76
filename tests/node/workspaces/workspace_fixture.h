// A repository root with one served repository, a running platform (real
// sequencer, real op log) whose trusted keys name the owner "alice", and
// builders of the owner-signed workspace requests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_system.h"
#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "node/platform/platform_state.h"
#include "node/repos/repo_setup.h"
#include "node/repos/repos_fixture.h"
#include "node/workspaces/workspace_api.h"
#include "oplog/file_op_log.h"
#include "oplog/trusted_keys.h"
#include "view/op_decode.h"
#include "view/signed_payloads.h"

namespace orvel::testing {

// The non-throwing parse turns bad JSON into a discarded value, so a malformed reply fails the
// test with its body printed. EXPECT does not stop there: the caller still gets the discarded
// value.
inline nlohmann::json parse_reply(const ApiReply& reply) {
  nlohmann::json value = nlohmann::json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << reply.body;
  return value;
}

// An error while looking, such as an unreadable parent directory, reads as "not there" instead of
// throwing.
inline bool on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// One change-bound request as a client builds it.
struct ChangeBinding {
  std::string repo = "team/site";
  std::string name = "fix-1";
  std::string base;  // full commit id
  std::string owner = "alice";
  std::string change = "c1";
  std::string key = "k1";
  std::vector<std::string> cone;
  // The full name the view keys workspaces by: the defaults give "team/site/fix-1".
  std::string workspace() const { return repo + "/" + name; }
};

// Members are destroyed in reverse order, so the platform goes before the keys and the temporary
// directory that its log lives in.
class WorkspaceRig {
 public:
  WorkspaceRig() : WorkspaceRig(real_file_system()) {}
  // The op log written through `log_fs`, which must outlive the rig.
  explicit WorkspaceRig(FileSystem& log_fs) : log_fs_(log_fs), node(1), alice(2), mallory(3) {
    root = (tmp.path() / "repos").string();
    fs::create_directories(root);
    EXPECT_TRUE(create_bare_repo(root, "team/site.git"));
    // Points HEAD at main whatever default branch the machine's git is configured with, since
    // push() sends to main.
    git_ok(bare().string(), {"symbolic-ref", "HEAD", "refs/heads/main"});
    work = (tmp.path() / "work").string();
    head = make_work_tree(work, 3);
    push();
    keys_file = (tmp.path() / "keys").string();
    // Only alice's key is listed, so mallory signs with a key the node was never given.
    http::testing::write_file(keys_file, "alice " + alice.public_hex() + "\n");
    start();
  }

  // Also restarts a running rig. The same ops.jsonl is opened again, so landed ops outlive the
  // restart. A failed ASSERT returns from here only and leaves `platform` null.
  void start(bool require_scope = false) {
    // The old platform must be gone before its log file is opened a second time.
    platform.reset();
    auto log = open_op_log((tmp.path() / "ops.jsonl").string(), log_fs_);
    ASSERT_TRUE(log);
    auto parsed = parse_trusted_keys(keys_file);
    ASSERT_TRUE(parsed);
    KeyRing ring;
    for (const TrustedKey& k : *parsed) (void)register_key(ring, k.public_key);
    auto started = start_sequencer(std::move(ring), std::move(*log), node.keys(), keys_file, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    platform = std::make_unique<PlatformState>(std::move(*started));
    // Stored on each start, so a restart without the argument turns the requirement off again.
    platform->cells.require_scope->store(require_scope);
  }

  // Pushes the work tree's HEAD to a branch and returns its full id. `head` is left alone: after
  // add_commit and push it still names the first commit.
  std::string push(const std::string& ref = "main") {
    git_ok(work, {"push", "-q", bare().string(), "HEAD:refs/heads/" + ref});
    return git_ok(work, {"rev-parse", "HEAD"});
  }
  // Takes the ref name as written, for refs outside refs/heads/.
  std::string push_to(const std::string& ref) {
    git_ok(work, {"push", "-q", bare().string(), "HEAD:" + ref});
    return git_ok(work, {"rev-parse", "HEAD"});
  }

  fs::path bare() const { return fs::path(root) / "team" / "site.git"; }
  // For "fix-1" this is <root>/.orvel/workspaces/team/site/fix-1.
  fs::path workspace_dir(const std::string& name, const std::string& repo = "team/site") const {
    return fs::path(root) / ".orvel" / "workspaces" / repo / name;
  }
  fs::path template_dir(const std::string& repo = "team/site") const {
    return fs::path(root) / ".orvel" / "checkouts" / repo;
  }

  WorkspaceRequest request(const std::string& user = "builder", uint32_t limit = 0) const {
    return WorkspaceRequest{root, "http://127.0.0.1:8417", user, limit};
  }

  // Calls the API function directly with the serialized body, so no HTTP server takes part.
  ApiReply create(const nlohmann::json& body, const std::string& user = "builder") {
    return create_workspace(*platform, request(user), body.dump());
  }
  ApiReply archive(const nlohmann::json& body, const std::string& user = "builder") {
    return archive_workspace(*platform, request(user), body.dump());
  }

  // Names only a repository and a workspace: no change, no owner and no signature.
  static nlohmann::json legacy(const std::string& name, const std::string& repo = "team/site") {
    return {{"repo", repo}, {"name", name}};
  }

  // The envelope of `payload` signed by `signer` on `channel`.
  static void seal(nlohmann::json& body, const std::string& channel, const std::string& payload,
                   const Signer& signer) {
    // The signature covers the channel as well as the payload. The payload travels as hex of the
    // very bytes signed, so the node can check them without encoding them again.
    Witness w = signer.sign(channel, payload);
    body["channel"] = channel;
    body["payload_hex"] = hex_lower(payload);
    body["key_id"] = w.key_id;
    body["signature_hex"] = hex_lower(w.signature);
  }

  // The parsed base is dereferenced unchecked, so `b.base` must hold a full commit id, as
  // binding() fills it in.
  static std::string create_payload(const ChangeBinding& b) {
    CreateAuthorization a{1, b.change, b.owner, b.workspace(), *parse_git_oid(b.base), b.key, b.cone};
    return encode_create_authorization(a);
  }

  // The change-bound request with the owner's signature over `payload`.
  nlohmann::json advanced(const ChangeBinding& b, std::optional<std::string> payload = std::nullopt) const {
    // These plain fields repeat what the payload signs. Passing another `payload` makes the two
    // disagree while the signature stays valid. The cone is not among them; it travels only inside
    // the payload.
    nlohmann::json body = {{"repo", b.repo}, {"name", b.name},       {"base", b.base},
                           {"owner", b.owner}, {"change", b.change}, {"idempotency_key", b.key}};
    seal(body, b.owner, payload ? *payload : create_payload(b), alice);
    return body;
  }

  // The idempotency key follows the change, "c3" giving "k-c3", so bindings of different changes
  // do not collide on it. The base is `head`, the first commit pushed.
  ChangeBinding binding(const std::string& name = "fix-1", const std::string& change = "c1") const {
    ChangeBinding b;
    b.name = name;
    b.change = change;
    b.key = "k-" + change;
    b.base = head;
    return b;
  }

  // The archive request of a change at `revision` (its current revision).
  nlohmann::json archive_body(const ChangeBinding& b, const std::string& revision_hex) const {
    nlohmann::json body = {{"repo", b.repo}, {"name", b.name}, {"change", b.change}, {"idempotency_key", b.key}};
    // The signed part holds the change, the workspace and the revision; the idempotency key is
    // only in the body. `revision_hex` must be a full commit id, as it is dereferenced unchecked.
    ArchiveAuthorization a{1, b.change, b.workspace(), *parse_git_oid(revision_hex)};
    seal(body, b.owner, encode_archive_authorization(a), alice);
    return body;
  }

  // Returns a copy made under the view's lock, so the caller can keep it while later ops land.
  std::optional<ChangeRecord> change(const std::string& id) const {
    auto guard = platform->cells.view->lock();
    auto it = guard.view().changes.find(id);
    if (it == guard.view().changes.end()) return std::nullopt;
    return it->second;
  }
  // `name` is the full workspace name, such as "team/site/w", not the short one that
  // workspace_dir() takes.
  std::optional<ContentHash> workspace_head(const std::string& name) const {
    auto guard = platform->cells.view->lock();
    auto it = guard.view().workspaces.find(name);
    if (it == guard.view().workspaces.end()) return std::nullopt;
    return it->second;
  }
  uint64_t log_length() const {
    std::lock_guard<std::mutex> hold(platform->cells.window->mutex);
    // Adding the base counts entries that have left the window too: a base of 2 with 3 entries
    // held gives 5.
    return platform->cells.window->window.base() + platform->cells.window->window.size();
  }
  // Every landed entry's channel and decoded op, oldest first.
  std::vector<std::pair<std::string, ViewOp>> landed() const {
    std::vector<std::pair<std::string, ViewOp>> out;
    std::lock_guard<std::mutex> hold(platform->cells.window->mutex);
    const RecentEntriesWindow& w = platform->cells.window->window;
    for (size_t i = 0; i < w.size(); ++i) {
      auto op = decode_view_op(w.at(i).payload);
      EXPECT_TRUE(op);
      // An entry that does not decode fails the test but still takes a slot, so the indices match
      // the window's.
      out.emplace_back(w.at(i).workspace, op ? *op : ViewOp{});
    }
    return out;
  }

  FileSystem& log_fs_;
  TempDir tmp;
  Signer node;
  Signer alice;
  Signer mallory;
  std::string root;
  std::string work;
  std::string head;
  std::string keys_file;
  std::unique_ptr<PlatformState> platform;
};

}  // namespace orvel::testing
