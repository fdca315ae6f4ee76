// SequencerRequest and SequencerReply: what a submitter hands to the sequencer
// thread and what it gets back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "oplog/content_hash.h"
#include "oplog/op_entry.h"

namespace orvel {

// The plain refusal texts of the sequencer side (the decider's refusals are
// the compact JSON of a Refusal and come from the decider itself).
inline constexpr std::string_view kWriterStoppedText = "log is not durable: writer stopped accepting";
inline constexpr std::string_view kLogAppendFailedPrefix = "log append failed: ";
inline constexpr std::string_view kOrderedNotDurablePrefix = "ordered but not durable: ";
// An op whose log entry would be longer than a line of the log may be:
// "op not recorded: an entry of N bytes is longer than the M bytes a log
// line may hold; ..." It names the op's fault, not the log's: the writer goes on.
inline constexpr std::string_view kOpTooLongPrefix = "op not recorded: ";
inline constexpr std::string_view kOpTooLongSuffix =
    "; nothing of it was written and the node goes on. Make the op smaller (a push: fewer or shorter refs)";

// What a refusal text says about the log's writer: nothing (a decision, a
// quota), that the log could not be written or made durable (an append or a
// sync failed, or the writer stopped after one did), or that it could not
// because the disk is full. The last two are the node's trouble, not the
// submitter's: the writer has stopped and the node is about to exit so that
// its supervisor restarts it.
enum class WriterFailure : uint8_t { None, NotDurable, StorageFull };
WriterFailure writer_failure_of(std::string_view refusal_text);

// Work done on a request by the thread that submitted it, before it was
// queued (a signature check, a decoded payload), for the decider to reuse
// instead of doing it on the sequencer thread. Opaque to the sequencer: only
// the decider whose RequestPreparer (sequencer_handle.h) made it knows its
// type, and it must still give every answer exactly as without it.
class RequestPrecheck {
 public:
  virtual ~RequestPrecheck() = default;
};

struct RelyingParty;  // oplog/passkey.h

struct SequencerRequest {
  std::string channel;  // becomes the entry's `workspace`
  std::string payload;  // the serialized ViewOp exactly as signed
  std::optional<Witness> author_sig;  // absent for an unsigned submission
  // Whom a passkey assertion in `author_sig` must have been made for: the
  // node's own origin as the request carrying it reached the node. Absent, a
  // passkey signs nothing. Never part of the log entry.
  std::shared_ptr<const RelyingParty> relying_party = nullptr;
  // Set by the submit operations from the handle's preparer, replacing
  // whatever the caller put here; never part of the log entry.
  std::shared_ptr<const RequestPrecheck> precheck = nullptr;
  // Review ids the submitter may not see: the view's check answers an op
  // naming one as it answers an op naming no review. Never part of the entry.
  std::shared_ptr<const std::set<std::string, std::less<>>> unseen_reviews = nullptr;
};

// The actor a request counts against in the admission quota: the author
// signature's key id when there is one, else the channel.
inline std::string_view actor_key_of(const SequencerRequest& r) {
  return r.author_sig ? std::string_view(r.author_sig->key_id) : std::string_view(r.channel);
}

// The entry that landed signed bytes before: what a refusal of the same bytes
// sent again names, so the submitter learns the op's one place in the log.
struct EarlierLanding {
  uint64_t seq = 0;
  ContentHash hash;  // entry_hash of that entry
};

struct SequencerReply {
  struct Accepted {
    ContentHash hash;  // entry_hash of the appended entry: the new log head
    std::chrono::nanoseconds decision_latency{0};  // taken up -> appended and applied
    uint64_t seq = 0;  // the entry's 0-based position in the log
  };
  struct Refused {
    std::string text;
    // Set when the request's signed bytes already landed: that entry, which
    // is durable whenever this refusal is sent (see sequencer.h).
    std::optional<EarlierLanding> earlier;
  };

  std::variant<Accepted, Refused> outcome;

  static SequencerReply accepted(ContentHash hash, std::chrono::nanoseconds latency, uint64_t seq) {
    return SequencerReply{Accepted{std::move(hash), latency, seq}};
  }
  static SequencerReply refused(std::string text) { return SequencerReply{Refused{std::move(text), std::nullopt}}; }
  static SequencerReply already_landed(std::string text, EarlierLanding earlier) {
    return SequencerReply{Refused{std::move(text), std::move(earlier)}};
  }

  const Accepted* as_accepted() const { return std::get_if<Accepted>(&outcome); }
  const Refused* as_refused() const { return std::get_if<Refused>(&outcome); }
};

}  // namespace orvel
