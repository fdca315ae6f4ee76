#include "node/governance/ref_snapshot.h"

#include <fcntl.h>

#include <filesystem>

#include "common/memory_return.h"
#include "oplog/durable_replace.h"
#include "view/signed_payloads.h"

namespace orvel {

Status<std::string> RefSnapshotRecorder::record_ref_snapshot(const PlatformState& platform, OpKind kind,
                                                             const PushOrigin& origin) {
  Result<LandedOp, std::string> pushed = sequence_push_op(platform, std::move(kind), origin);
  if (!pushed) return Err(std::move(pushed.error()));
  attest_ref_state(platform);
  return Ok{};
}

void RefSnapshotRecorder::attest_ref_state(const PlatformState& platform) {
  RefSnapshot snapshot;
  {
    ViewCell::Guard guard = platform.cells.view->lock();
    const MaterializedView& view = guard.view();
    snapshot.refs = view.refs;
    snapshot.at_seq = view.position;
    // The digest the view keeps of its latest attestation: encoding and
    // hashing that one again would cost as much as the new one, under the lock.
    snapshot.prev_snapshot = view.latest_snapshot_digest();
  }
  std::string bytes = encode_ref_snapshot(snapshot);
  const uint64_t at_seq = snapshot.at_seq;
  ViewOp op = node_view_op(op::RecordRefSnapshot{std::move(snapshot)}, current_op_scope(platform), std::nullopt);
  // A refusal means another op landed in between: that one's own snapshot
  // (or the next) attests the newer state.
  if (!sequence_node_op(platform, kSnapshotChannel, op)) return;
  if (platform.op_log_path) {
    write_file(std::filesystem::path(*platform.op_log_path).parent_path().string(), at_seq, bytes);
  }
  // An attestation of many refs went through several threads' arenas as
  // megabytes (its encodings, its decoded op, its log line): hand the pages
  // back once they are freed.
  if (bytes.size() >= kLargeAttestationBytes) {
    free_buffers(bytes);
    return_freed_memory_soon();
  }
}

void RefSnapshotRecorder::write_file(const std::string& dir, uint64_t at_seq, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (last_written_ && at_seq <= *last_written_) return;
  const std::string base = dir.empty() ? std::string(".") : dir;
  const std::string target = base + "/" + std::string(kRefSnapshotFileName);
  const std::string temp =
      base + "/" + std::string(kRefSnapshotFileName) + "." + std::to_string(next_temp_.fetch_add(1)) + ".tmp";
  auto fail = [&] { (void)fs_.unlink(temp); };
  Result<FileHandle, IoError> file = fs_.open_file(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return;
  if (!write_all(fs_, file->fd(), bytes) || !fs_.fsync(file->fd()) || !file->close()) return fail();
  if (!fs_.rename(temp, target)) return fail();
  last_written_ = at_seq;
  (void)fsync_path(base, fs_);
}

}  // namespace orvel
