// A running platform for the tests of node-authored ops and of the pushes
// that reach the log: start_sequencer over a real op log in a scratch
// directory, with the node key of seed byte 1 and an empty trusted-keys file,
// and readers of what landed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/platform/decider_fixture.h"
#include "node/platform/platform_state.h"
#include "oplog/file_op_log.h"
#include "view/op_decode.h"

namespace orvel::testing {

struct LandedRecord {
  uint64_t seq = 0;
  std::string channel;
  ViewOp op;
  OpEntry entry;
};

class PlatformRig {
 public:
  // `fs` carries the op log's I/O (a FaultFileSystem fails it on demand) and
  // must outlive the rig.
  explicit PlatformRig(FileSystem& fs = real_file_system()) : node(1) {
    keys_file = dir.file("keys");
    write_file(keys_file, "");
    log_path = dir.file("ops.jsonl");
    auto log = open_op_log(log_path, fs);
    if (!log) std::abort();
    auto started = start_sequencer(KeyRing{}, std::move(*log), node.keys(), keys_file, std::nullopt);
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    platform = std::make_unique<PlatformState>(std::move(*started));
  }

  // Every entry the window holds, decoded, oldest first.
  std::vector<LandedRecord> landed() const {
    std::vector<LandedRecord> out;
    std::lock_guard<std::mutex> hold(platform->cells.window->mutex);
    const RecentEntriesWindow& w = platform->cells.window->window;
    for (size_t i = 0; i < w.size(); ++i) {
      const OpEntry& e = w.at(i);
      Result<ViewOp, ViewError> op = decode_view_op(e.payload);
      EXPECT_TRUE(op);
      out.push_back({e.seq, e.workspace, op ? *op : ViewOp{}, e});
    }
    return out;
  }

  std::map<std::string, ContentHash> refs() const { return platform->cells.view->lock().view().refs; }
  bool has_review(const std::string& id) const { return platform->cells.view->lock().view().reviews.count(id) > 0; }

  ScratchDir dir;
  Signer node;
  std::string keys_file;
  std::string log_path;
  std::unique_ptr<PlatformState> platform;
};

}  // namespace orvel::testing
