// LandingsInFlight: the refs whose landing the log has taken, or may take,
// and git has not yet followed.
//
// A ref op reaches the view first and git after: a signed SetRef, DeleteRef
// or Submit is applied to the view by the sequencer and only then moved in
// git by the submitting thread (repos/landing_follow.h); a push's update is
// sequenced from the pre-receive hook and applied by git once the hook
// returns (push_ledger.h). Between the two the view and git differ, and
// that difference is no disagreement. Each landing holds its ref's key
// ("repo:ref") here from before it is sent to the sequencer until git has
// followed it (or refused to).
//
// The ref-agreement check asks, for each difference it found, whether a
// landing of that key was in flight at any moment of the check
// (unsettled_since): the view and git were then read on either side of
// that landing, and the difference is the landing's, not a fault. A Watch
// taken before the check begins keeps the record of landings that end
// during the check until it is done.
//
// Example: check begins (epoch 7); SetRef of r.git:refs/heads/a held (8),
// applied to the view, read by the check as the new value; git read by the
// check at the old value; git follows; released (9). unsettled_since(key, 7)
// is true: the check's difference on that key is not counted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvel {

class LandingsInFlight {
 public:
  // Holds `keys` until destroyed (or release()); empty keys are ignored.
  class Hold {
   public:
    Hold() = default;
    Hold(LandingsInFlight* owner, std::vector<std::string> keys);
    Hold(Hold&& other) noexcept : owner_(other.owner_), keys_(std::move(other.keys_)) { other.owner_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();

   private:
    LandingsInFlight* owner_ = nullptr;
    std::vector<std::string> keys_;
  };

  // A check under way: keeps every key that settles after it began.
  class Watch {
   public:
    explicit Watch(LandingsInFlight& owner);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();
    uint64_t since() const { return since_; }

   private:
    LandingsInFlight& owner_;
    uint64_t since_;
  };

  Hold hold(std::vector<std::string> keys) { return Hold(this, std::move(keys)); }
  void begin(const std::string& key);
  void end(const std::string& key);

  // Whether a landing of `key` is in flight now, or began or ended after
  // `since` (a Watch's).
  bool unsettled_since(const std::string& key, uint64_t since) const;

  // How many keys are recorded (in flight, or settled and still watched).
  size_t recorded() const;

 private:
  struct Record {
    uint64_t in_flight = 0;
    uint64_t last = 0;  // the epoch of its last begin or end
  };
  // Drops the records no watch needs, under the lock.
  void forget_settled();

  mutable std::mutex mutex_;  // "landings lock": guards epoch_, records_ and watches_; nothing else is done under it
  uint64_t epoch_ = 0;        // one step per begin and end
  std::map<std::string, Record> records_;
  std::multiset<uint64_t> watches_;  // the since() of every Watch alive
};

}  // namespace orvel
