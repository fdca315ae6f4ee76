// Ref snapshots: every ref change that arrives through git is sequenced on
// the pusher's behalf ("key/{signer}" for a good push certificate, else
// "git/{user}"), and once it landed the node attests the resulting ref state
// with RecordRefSnapshot on "node/snapshot", chained to the previous
// attestation by its digest. A snapshot holds every ref, so changes that
// come many at once (a push's updates, a retraction pass, reconciliation)
// are attested once after the last of them (attest_ref_state), never once
// each: a push of N refs writes O(N) bytes, not O(N^2).
//
// The latest attestation this process landed is also kept in `refs.snapshot`
// beside the op log: exactly the bytes of encode_ref_snapshot, no newline,
//
//   {"format_version":1,"refs":{"acme/site.git:refs/heads/main":{...}},"at_seq":4}
//
// written through "refs.snapshot.{n}.tmp" (n from a per-recorder counter
// starting at 0), which is fsynced, renamed over the file, and the directory
// fsynced. Writers take the recorder's lock, and a snapshot whose at_seq is
// not above the last one written is not written, so concurrent pushes can
// never leave an older attestation in the file than one already there.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/file_system.h"
#include "common/result.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"
#include "view/view_op.h"

namespace orvel {

inline constexpr std::string_view kRefSnapshotFileName = "refs.snapshot";
// An attestation at least this large asks for freed memory to be handed back
// (memory_return.h) once it landed.
inline constexpr size_t kLargeAttestationBytes = 1024 * 1024;

class RefSnapshotRecorder {
 public:
  explicit RefSnapshotRecorder(FileSystem& fs = real_file_system()) : fs_(fs) {}
  RefSnapshotRecorder(const RefSnapshotRecorder&) = delete;
  RefSnapshotRecorder& operator=(const RefSnapshotRecorder&) = delete;

  // Sequences the pushed op and, once it landed, attests the ref state.
  // Only the pushed op's refusal text is reported; whatever happens to the
  // snapshot is not.
  Status<std::string> record_ref_snapshot(const PlatformState& platform, OpKind kind, const PushOrigin& origin);
  // Attests the ref state as the view holds it now (and writes the file);
  // a refused attestation is dropped, as another op's own snapshot or the
  // next one attests the newer state.
  void attest_ref_state(const PlatformState& platform);

 private:
  void write_file(const std::string& dir, uint64_t at_seq, const std::string& bytes);

  FileSystem& fs_;
  std::atomic<uint64_t> next_temp_{0};
  std::mutex mutex_;  // "ref snapshot file lock": guards last_written_ and the file
  std::optional<uint64_t> last_written_;
};

}  // namespace orvel
