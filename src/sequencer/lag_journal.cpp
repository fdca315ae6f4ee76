#include "sequencer/lag_journal.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/file_system.h"
#include "common/json_text.h"
#include "common/result.h"

namespace orvel {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Writes all of `bytes`; false on the first error.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The journal's write buffer: lines gather here and go to the file in one
// write when the buffer would overflow or the queue runs empty; a line longer
// than the buffer goes to the file directly.
class JournalBuffer {
 public:
  explicit JournalBuffer(int fd) : fd_(fd) { buf_.reserve(kLagJournalBuffer); }

  void write_line(const std::string& line) {
    const size_t len = line.size() + 1;
    if (buf_.size() + len > kLagJournalBuffer) flush();
    if (len > kLagJournalBuffer) {
      std::string whole;
      whole.reserve(len);
      whole.append(line).push_back('\n');
      (void)write_all(fd_, whole);
      return;
    }
    buf_.append(line).push_back('\n');
  }

  void flush() {
    if (buf_.empty()) return;
    (void)write_all(fd_, buf_);  // a failed write loses these lines, nothing more
    buf_.clear();
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

std::string lag_event_to_json(const LagEvent& event) {
  nlohmann::json j = nlohmann::json::object();
  j["format_version"] = 1;
  if (const auto* d = std::get_if<LagEvent::Decision>(&event.value)) {
    j["kind"] = "decision";
    j["actor_id"] = optional_text(d->actor_id);
    j["decision"] = d->accepted ? "accepted" : "rejected";
    j["decision_latency_us"] = d->decision_latency_us;
    j["op_type"] = optional_text(d->op_type);
    j["parent"] = optional_text(d->parent);
    j["reject_reason"] = optional_text(d->reject_reason);
    j["seq"] = d->seq ? nlohmann::json(*d->seq) : nlohmann::json(nullptr);
    j["workspace"] = d->workspace;
  } else if (const auto* q = std::get_if<LagEvent::QueueDepth>(&event.value)) {
    j["kind"] = "queue_depth";
    j["depth"] = q->depth;
  } else if (const auto* c = std::get_if<LagEvent::CasFailure>(&event.value)) {
    j["kind"] = "cas_failure";
    j["actual"] = optional_text(c->actual);
    j["expected"] = optional_text(c->expected);
    j["workspace"] = c->workspace;
  }
  // Texts are not checked for UTF-8 upstream; an invalid sequence is written
  // as U+FFFD rather than failing the line (and with it the journal thread).
  return json_text(j);
}

void run_lag_journal(MpscReceiver<LagEvent> events, int fd) {
  {
    JournalBuffer out(fd);
    while (auto event = events.pop()) {
      out.write_line(lag_event_to_json(*event));
      while (auto more = events.try_pop()) out.write_line(lag_event_to_json(*more));
      out.flush();
    }
    out.flush();
  }
  ::close(fd);
}

LagJournalSender::LagJournalSender(MpscSender<LagEvent> events, std::thread thread)
    : events_(std::move(events)), thread_(std::move(thread)) {}

// drop_lag_journal_sender: close the queue, then wait for the thread to drain
// it and close the file.
LagJournalSender::~LagJournalSender() {
  events_.reset();
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (const std::system_error& e) {
      fatal(std::string("failed to join thread: ") + e.what());
    }
  }
}

void LagJournalSender::record(LagEvent event) {
  if (!events_) return;
  (void)events_->send(std::move(event));
}

Status<IoError> start_lag_journal(LagSwitch& lag_switch, const std::string& path) {
  if (const size_t slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (Status<IoError> made = create_dirs(real_file_system(), path.substr(0, slash), 0777); !made) return made;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Err(IoError::from_errno(errno));

  auto [tx, rx] = make_mpsc_queue<LagEvent>();
  std::thread thread;
  try {
    thread = std::thread([events = std::move(rx), fd]() mutable { run_lag_journal(std::move(events), fd); });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  lag_switch.install(std::make_unique<LagJournalSender>(std::move(tx), std::move(thread)));
  return Ok{};
}

}  // namespace orvel
