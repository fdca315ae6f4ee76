// The lag journal: with --journal, one JSON line per lag event of the
// sequencer, written by a thread of its own so the sequencer never waits for
// the disk on its account. The file is opened for appending (lines of earlier
// runs stay ahead of new ones) and never synced: lag events are advisory.
//
// Line layout: compact JSON, keys in byte order, every line with
// `format_version` 1 and `kind`; absent optional fields are written as null.
//   decision:    actor_id, decision ("accepted"|"rejected"), decision_latency_us,
//                format_version, kind, op_type, parent, reject_reason, seq, workspace
//   queue_depth: depth, format_version, kind
//   cas_failure: actual, expected, format_version, kind, workspace
// Example:
//   {"actor_id":null,"decision":"rejected","decision_latency_us":12,"format_version":1,
//    "kind":"decision","op_type":null,"parent":null,"reject_reason":"unsigned submission",
//    "seq":null,"workspace":"ops/agent"}
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "common/io_error.h"
#include "common/result.h"
#include "sequencer/lag_event.h"
#include "sequencer/lag_switch.h"
#include "sequencer/mpsc_queue.h"

namespace orvel {

inline constexpr size_t kLagJournalBuffer = 8192;

// The LagSink installed by start_lag_journal. Its release
// (drop_lag_journal_sender, run by the destructor) closes the event queue and
// waits for the journal thread to write what is left and close the file.
class LagJournalSender final : public LagSink {
 public:
  LagJournalSender(MpscSender<LagEvent> events, std::thread thread);
  LagJournalSender(const LagJournalSender&) = delete;
  LagJournalSender& operator=(const LagJournalSender&) = delete;
  LagJournalSender(LagJournalSender&&) = delete;
  LagJournalSender& operator=(LagJournalSender&&) = delete;
  ~LagJournalSender() override;

  // send_lag_event: queues the event; dropped once the journal thread is gone.
  void record(LagEvent event) override;
  bool enabled() const override { return true; }

 private:
  std::optional<MpscSender<LagEvent>> events_;
  std::thread thread_;
};

// Opens `path` for appending (created with mode 0666 before the umask, and
// its missing directories with 0777, as every file the node writes), starts
// the journal thread and installs its sender into `lag_switch`, turning the
// switch on. The I/O error of opening the file is returned; nothing is
// installed then.
Status<IoError> start_lag_journal(LagSwitch& lag_switch, const std::string& path);

// The journal thread's body: writes each event's line through an 8192-byte
// buffer, written out whenever the queue runs empty; ends when the queue is
// closed and drained. Takes ownership of `fd` and closes it. Write errors lose
// the lines concerned and are otherwise ignored.
void run_lag_journal(MpscReceiver<LagEvent> events, int fd);

// The event's line, without the newline.
std::string lag_event_to_json(const LagEvent& event);

}  // namespace orvel
