// TransferProgress: judges a client by the bytes it actually moved while the
// node waited for it, never by the state of a socket buffer.
//
// A write that waits for a client to read, or a read that waits for it to
// send, reports the time it waited and the client's running total of bytes
// moved (for a write, what the client's TCP stack acknowledged; for a read,
// what arrived). The client is stalled once it moved fewer than
// `floor.min_bytes` over the last `floor.window` of such waiting. Time the
// node spends elsewhere (git computing a pack, a handler working) is not
// waiting and never counts against the client; bytes the client moves
// meanwhile count for it.
//
// Why not "the socket became writable within N seconds": Linux reports a
// TCP socket writable only once about a third of its send buffer is free,
// and that buffer grows to several MB, so an honest reader on a slow link
// can go many seconds without the socket turning writable while it takes
// bytes steadily; a client reading a few bytes at a time, on the other hand,
// keeps a small buffer turning writable now and then.
//
//   TransferProgress meter;
//   meter.reset({10s, 40 * 1024});
//   meter.note(0ms, acked_now);                       // a wait begins
//   if (!meter.note(waited, acked_now)) cut();        // after each tick of it
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace orvel::http {

// At least min_bytes in every window of waiting. A window of 0 never waits.
struct ProgressFloor {
  std::chrono::milliseconds window{0};
  std::uint64_t min_bytes = 1;
};

class TransferProgress {
 public:
  // Forgets every sample: the next request on a connection starts afresh.
  void reset(ProgressFloor floor);
  const ProgressFloor& floor() const { return floor_; }

  // The node waited `waited` more for the client, which has moved `moved`
  // bytes in all by now (a running total that never goes down). False once
  // the client moved fewer than the floor over the last whole window of
  // waiting; true while less than a window has been waited in all.
  bool note(std::chrono::milliseconds waited, std::uint64_t moved);

 private:
  ProgressFloor floor_;
  std::int64_t waited_ms_ = 0;
  // (waiting so far, bytes moved by then), oldest first: the newest sample
  // at or before the start of the window and every one after it.
  std::deque<std::pair<std::int64_t, std::uint64_t>> samples_;
};

}  // namespace orvel::http
