#include "node/repos/history_order.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "common/sigpipe_guard.h"
#include "node/repos/git_child.h"

namespace orvel {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
// Tags naming tags, at most this deep; a longer chain is no commit.
constexpr int kMostPeels = 64;
// A commit or tag larger than this is not read (none git writes comes near).
constexpr uint64_t kMostObjectBytes = 64ull << 20;
// New gits started after one ended while reading an object, at most, beyond
// one for each pair asked (each such end answers at least one pair).
constexpr size_t kMostRestarts = 16;
// Pairs one walk answers together: two flag bits each in one 64-bit word.
constexpr size_t kPairsPerWalk = 32;

// What is known of one object.
struct Facts {
  // Typed: git said it is a commit or a tag, whose bytes are still to read.
  enum class State : uint8_t { NotAsked, Typed, Commit, Tag, Other, Unreadable };
  State state = State::NotAsked;
  int64_t date = 0;            // Commit: the committer's time
  std::vector<uint32_t> parents;
  uint32_t target = kNone;     // Tag: the object it names
};

// The objects the walks have met, each under a small number.
class Objects {
 public:
  uint32_t intern(std::string_view hex) {
    auto [it, added] = index_.try_emplace(std::string(hex), static_cast<uint32_t>(names_.size()));
    if (added) {
      names_.emplace_back(hex);
      facts_.emplace_back();
    }
    return it->second;
  }
  const std::string& name(uint32_t id) const { return names_[id]; }
  Facts& facts(uint32_t id) { return facts_[id]; }
  size_t size() const { return names_.size(); }

  // An object the walk cannot read, with why when git did not simply say it
  // lacks it or cannot read it (it ended, or could not be asked).
  void set_unreadable(uint32_t id, std::string why = {}) {
    facts_[id].state = Facts::State::Unreadable;
    if (!why.empty()) why_.insert_or_assign(id, std::move(why));
  }
  std::string why(uint32_t id) const {
    auto it = why_.find(id);
    return it == why_.end() ? std::string() : it->second;
  }

 private:
  std::unordered_map<std::string, uint32_t> index_;
  // Deques: a reference to an object's facts stays valid while objects are
  // added (reading a commit adds its parents).
  std::deque<std::string> names_;
  std::deque<Facts> facts_;
  std::unordered_map<uint32_t, std::string> why_;
};

struct Request {
  bool whole = false;  // contents (else info)
  uint32_t id = kNone;
};

// A commit's parents and date as git reads them (commit.c): the first line
// names the tree; the parents are the "parent <id>" lines right after it,
// and git takes no "parent" line that comes after any other header; the
// date is the committer's, when the author and committer lines follow the
// parents (else 0, as git has it: the date only orders the walk). False for
// bytes git does not take as a commit ("bogus commit object", "bad parents").
bool read_commit(std::string_view bytes, size_t id_size, Objects& objects, Facts& facts) {
  auto take_id_line = [&](std::string_view prefix, std::string_view& id) {
    if (!bytes.starts_with(prefix) || bytes.size() < prefix.size() + id_size + 1) return false;
    id = bytes.substr(prefix.size(), id_size);
    if (bytes[prefix.size() + id_size] != '\n') return false;
    if (id.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    bytes.remove_prefix(prefix.size() + id_size + 1);
    return true;
  };
  std::string_view id;
  if (!take_id_line("tree ", id)) return false;
  while (bytes.starts_with("parent ")) {
    if (!take_id_line("parent ", id)) return false;
    facts.parents.push_back(objects.intern(id));
  }
  auto next_line = [&] {
    const size_t lf = bytes.find('\n');
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
  };
  if (!bytes.starts_with("author")) return true;
  next_line();
  if (!bytes.starts_with("committer")) return true;
  // "committer Name <mail> 1700000000 +0000": the number after the '>'.
  const size_t lf = bytes.find('\n');
  const std::string_view line = bytes.substr(0, lf);
  const size_t gt = line.find('>');
  if (gt == std::string_view::npos) return true;
  std::string_view digits = line.substr(gt + 1);
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  std::from_chars(digits.data(), digits.data() + digits.size(), facts.date);
  return true;
}

std::optional<uint32_t> tag_target(std::string_view bytes, Objects& objects) {
  if (!bytes.starts_with("object ")) return std::nullopt;
  const size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  return objects.intern(bytes.substr(7, lf - 7));
}

// One `git cat-file --batch-command --buffer`, asked a round at a time.
class BatchGit {
 public:
  explicit BatchGit(const std::string& repo_dir) : repo_dir_(repo_dir) {}
  ~BatchGit() { stop(); }

  Status<std::string> start() {
    GitCommand command = git_in_repository(repo_dir_, {"cat-file", "--batch-command", "--buffer"},
                                           ChildStream::Capture, ChildStream::Discard);
    command.in = ChildStream::Capture;
    Result<GitChild, IoError> child = spawn_git_child(command);
    if (!child) return Err("git cat-file could not start: " + child.error().text());
    child_ = std::move(*child);
    child_->begin_streamed_input();
    buffered_.clear();
    return Ok{};
  }

  // Asks every request of `round` in one write and hands each answer to
  // `answer` in order: the object's type, size and bytes (contents only), or
  // no type for an object git does not hold. Gives the number answered:
  // fewer than asked when git ended or stopped answering for a minute.
  using Answer = std::function<void(size_t, std::optional<std::string_view> type, uint64_t size, std::string_view bytes)>;
  size_t ask(const std::vector<Request>& round, const Objects& objects, const Answer& answer) {
    std::string input;
    input.reserve(round.size() * 50);
    for (const Request& r : round) {
      input += r.whole ? "contents " : "info ";
      input += objects.name(r.id);
      input += '\n';
    }
    input += "flush\n";
    std::string_view left = input;
    out_of_time_ = false;
    SigpipeGuard sigpipe;
    size_t answered = 0;
    char buf[65536];
    while (answered < round.size()) {
      // Every answer complete in the buffer is taken first.
      while (answered < round.size()) {
        const size_t lf = buffered_.find('\n', taken_);
        if (lf == std::string::npos) break;
        const std::string_view header(buffered_.data() + taken_, lf - taken_);
        const size_t space = header.find(' ');
        const std::string_view rest = space == std::string_view::npos ? std::string_view() : header.substr(space + 1);
        if (rest == "missing" || rest == "ambiguous" || space == std::string_view::npos) {
          answer(answered++, std::nullopt, 0, {});
          taken_ = lf + 1;
          continue;
        }
        const size_t second = rest.find(' ');
        const std::string_view type = rest.substr(0, second);
        uint64_t size = 0;
        if (second != std::string_view::npos) {
          const std::string_view digits = rest.substr(second + 1);
          std::from_chars(digits.data(), digits.data() + digits.size(), size);
        }
        if (!round[answered].whole) {
          answer(answered++, type, size, {});
          taken_ = lf + 1;
          continue;
        }
        if (size > kMostObjectBytes) return answered;  // no commit or tag is this large: damage
        if (buffered_.size() < lf + 1 + size + 1) break;
        answer(answered++, type, size, std::string_view(buffered_.data() + lf + 1, size));
        taken_ = lf + 1 + size + 1;
      }
      if (taken_ > 0) {
        buffered_.erase(0, taken_);
        taken_ = 0;
      }
      if (answered == round.size()) break;
      pollfd fds[2] = {{child_->out_fd(), POLLIN, 0}, {left.empty() ? -1 : child_->in_fd(), POLLOUT, 0}};
      // git is waited for a minute at most, and never past the deadline of
      // the caller's bounded work: a walk its caller gave up on stops there.
      int wait_ms = 60'000;
      if (const GitDeadlineScope* scope = GitDeadlineScope::current()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(scope->deadline() -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          out_of_time_ = true;
          return answered;
        }
        if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
      }
      const int ready = ::poll(fds, 2, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && GitDeadlineScope::current() &&
          std::chrono::steady_clock::now() >= GitDeadlineScope::current()->deadline()) {
        out_of_time_ = true;
      }
      if (ready <= 0) return answered;
      if (!left.empty() && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
        if (!child_->push_input(left, sigpipe)) left = {};
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(child_->out_fd(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return answered;
        buffered_.append(buf, static_cast<size_t>(n));
      }
    }
    return answered;
  }

  // Ends git: the end of its input ends one that answered everything; one
  // that did not (`failed`) is killed.
  void stop(bool failed = false) {
    if (!child_) return;
    child_->close_in();
    if (failed) child_->kill();
    child_->close_out();
    (void)child_->wait();
    child_.reset();
  }

  // Whether the last ask stopped at the caller's deadline.
  bool out_of_time() const { return out_of_time_; }

 private:
  std::string repo_dir_;
  bool out_of_time_ = false;
  std::optional<GitChild> child_;
  std::string buffered_;
  size_t taken_ = 0;
};

// The objects the walk needs, read through one git at a time. A git that
// ends (or stops answering) while reading an object makes that object
// unreadable, and a new git takes the rest: each such end costs one object
// at most one pair needs, so a walk of N pairs is given N + kMostRestarts new
// gits. Once no git can be had (none starts, that many ended, or the
// caller's deadline passed) every object still asked is unreadable, with
// why, and the walk ends with the answers it has.
class HistoryReader {
 public:
  HistoryReader(const std::string& repo_dir, Objects& objects, size_t pairs)
      : git_(repo_dir), objects_(objects), restarts_left_(pairs + kMostRestarts) {}

  Status<std::string> start() { return git_.start(); }

  // Reads every request (asked once however many ask it); afterwards none
  // of them is NotAsked, and none asked whole is Typed.
  void read(const std::vector<Request>& round) {
    std::vector<Request> asked;
    asked.reserve(round.size());
    std::unordered_set<uint64_t> once;
    for (const Request& r : round) {
      if (once.insert(uint64_t{r.id} * 2 + (r.whole ? 1 : 0)).second) asked.push_back(r);
    }
    size_t from = 0;
    while (from < asked.size()) {
      if (!ended_.empty()) {
        for (size_t k = from; k < asked.size(); ++k) objects_.set_unreadable(asked[k].id, ended_);
        return;
      }
      std::vector<Request> rest(asked.begin() + static_cast<std::ptrdiff_t>(from), asked.end());
      from += git_.ask(rest, objects_, [&](size_t k, std::optional<std::string_view> type, uint64_t size,
                                           std::string_view bytes) { record(rest[k], type, size, bytes); });
      if (from == asked.size()) break;
      git_.stop(true);
      if (git_.out_of_time()) {
        ended_ = "the check's time ran out while git read the history";
        if (GitDeadlineScope* scope = GitDeadlineScope::current()) scope->note_passed();
        continue;
      }
      // git ended (or stalled) at this object: it is one git cannot read.
      objects_.set_unreadable(asked[from].id, "git ended while reading it");
      ++from;
      if (restarts_left_ == 0) {
        ended_ = "git ended while reading too many objects of this repository";
        continue;
      }
      --restarts_left_;
      if (Status<std::string> again = git_.start(); !again) ended_ = again.error();
    }
  }

 private:
  void record(const Request& r, std::optional<std::string_view> type, uint64_t size, std::string_view bytes) {
    Facts& f = objects_.facts(r.id);
    if (!type) {
      objects_.set_unreadable(r.id);
      return;
    }
    if (!r.whole && f.state != Facts::State::NotAsked) return;
    const bool commit = *type == "commit";
    const bool tag = *type == "tag";
    if (!r.whole) {
      f.state = (commit || tag) && size <= kMostObjectBytes ? Facts::State::Typed : Facts::State::Other;
      return;
    }
    if (commit) {
      f.parents.clear();
      if (read_commit(bytes, objects_.name(r.id).size(), objects_, f)) {
        f.state = Facts::State::Commit;
      } else {
        f.parents.clear();
        objects_.set_unreadable(r.id, "git does not take it as a commit");
      }
    } else if (tag) {
      std::optional<uint32_t> target = tag_target(bytes, objects_);
      f.state = target ? Facts::State::Tag : Facts::State::Other;
      if (target) f.target = *target;
    } else {
      // A parent a commit names is a commit: anything else is damage.
      objects_.set_unreadable(r.id, "git holds it as a " + std::string(*type) + ", not a commit");
    }
  }

  BatchGit git_;
  Objects& objects_;
  size_t restarts_left_;
  std::string ended_;  // why no git can be asked any more; empty while one can
};

// The pairs still being answered, and their answers.
struct Pairs {
  std::vector<HistoryOrderAnswer> answers;
  std::vector<bool> done;

  void finish(size_t i, HistoryOrder order, const Objects* objects = nullptr, uint32_t object = kNone) {
    done[i] = true;
    answers[i].order = order;
    if (objects && object != kNone) {
      answers[i].unreadable = objects->name(object);
      answers[i].why = objects->why(object);
    }
  }
};

// Each pair's two sides peeled through their tags to the commits they name,
// all pairs a round at a time; a pair that names no commit on a side (or
// one commit on both) is answered here.
std::vector<std::array<uint32_t, 2>> peel(const std::vector<std::array<uint32_t, 2>>& given, Objects& objects,
                                          HistoryReader& reader, Pairs& pairs) {
  std::vector<std::array<uint32_t, 2>> at = given;
  std::vector<std::array<int, 2>> peels(given.size(), {0, 0});
  std::vector<std::array<uint32_t, 2>> commits(given.size(), {kNone, kNone});
  for (;;) {
    std::vector<Request> round;
    for (size_t i = 0; i < given.size(); ++i) {
      for (int side = 0; side < 2 && !pairs.done[i]; ++side) {
        while (commits[i][side] == kNone && !pairs.done[i]) {
          const uint32_t id = at[i][side];
          const Facts& f = objects.facts(id);
          if (f.state == Facts::State::NotAsked || f.state == Facts::State::Typed) {
            round.push_back({f.state == Facts::State::Typed, id});
            break;
          }
          if (f.state == Facts::State::Unreadable) {
            pairs.finish(i, HistoryOrder::Unreadable, &objects, id);
          } else if (f.state == Facts::State::Other) {
            pairs.finish(i, HistoryOrder::Unordered);
          } else if (f.state == Facts::State::Commit) {
            commits[i][side] = id;
          } else if (++peels[i][side] > kMostPeels || f.target == kNone) {
            pairs.finish(i, HistoryOrder::Unordered);  // a tag chain too long to be one
          } else {
            at[i][side] = f.target;
          }
        }
      }
      if (!pairs.done[i] && commits[i][0] != kNone && commits[i][0] == commits[i][1]) {
        pairs.finish(i, HistoryOrder::Unordered);
      }
    }
    if (round.empty()) return commits;
    reader.read(round);
  }
}

// Up to kPairsPerWalk pairs walked down the history together, as git's
// merge-base walk walks one (commit.c, paint_down_to_common): every commit
// carries two bits per pair, one for each side that reaches it; a commit
// with both is a common ancestor, and what lies below it is no answer for
// that pair. One queue, newest commit first, serves all the pairs, so a
// commit is read and popped once a walk however many pairs reach it, and
// the walk holds eight bytes of flags a commit it meets. A pair is answered
// once one side's bit reaches the other side's commit, and unordered when
// no commit queued carries one side's bit alone.
class SharedWalk {
 public:
  SharedWalk(Objects& objects, HistoryReader& reader, Pairs& pairs) : objects_(objects), reader_(reader), pairs_(pairs) {}

  void walk(const std::vector<size_t>& members, const std::vector<std::array<uint32_t, 2>>& commits) {
    members_ = members;
    open_ = 0;
    for (size_t slot = 0; slot < members_.size(); ++slot) {
      tips_[slot] = commits[members_[slot]];
      open_ |= uint64_t{1} << (2 * slot);
    }
    for (size_t slot = 0; slot < members_.size(); ++slot) {
      for (int side = 0; side < 2; ++side) {
        const uint32_t tip = tips_[slot][side];
        grow(tip);
        marks_[tip] |= kTip;
        touched_.push_back(tip);
      }
    }
    for (size_t slot = 0; slot < members_.size(); ++slot) {
      for (int side = 0; side < 2; ++side) reach(tips_[slot][side], uint64_t{1} << (2 * slot + side));
    }
    for (;;) {
      if (!pending_.empty()) take_pending();
      if (open_ == 0 || live_ == 0 || queue_.empty()) break;
      std::pop_heap(queue_.begin(), queue_.end());
      const uint32_t commit = queue_.back().second;
      queue_.pop_back();
      marks_[commit] &= static_cast<uint8_t>(~kQueued);
      if (live(flags_[commit])) --live_;
      const uint64_t carried = flags_[commit] & both(open_);
      if (carried == 0) continue;
      for (uint32_t parent : objects_.facts(commit).parents) reach(parent, carried);
    }
    for (size_t slot = 0; slot < members_.size(); ++slot) {
      if (open_ & (uint64_t{1} << (2 * slot))) pairs_.finish(members_[slot], HistoryOrder::Unordered);
    }
    // The flags of this walk are cleared for the next, the objects kept.
    for (uint32_t id : touched_) {
      flags_[id] = 0;
      marks_[id] = 0;
    }
    touched_.clear();
    queue_.clear();
    pending_.clear();
    live_ = 0;
  }

 private:
  static constexpr uint64_t kLowBits = 0x5555555555555555ull;
  static constexpr uint8_t kQueued = 1;
  static constexpr uint8_t kPending = 2;
  static constexpr uint8_t kTip = 4;

  // Both bits of every pair whose low bit is in `low`.
  static uint64_t both(uint64_t low) { return low | (low << 1); }
  // Whether `f` carries one side's bit alone for a pair still open.
  bool live(uint64_t f) const { return ((f ^ (f >> 1)) & kLowBits & open_) != 0; }

  void grow(uint32_t id) {
    if (id >= flags_.size()) {
      const size_t size = std::max<size_t>(objects_.size(), size_t{id} + 1);
      flags_.resize(size, 0);
      marks_.resize(size, 0);
    }
  }

  // Paints `commit` with `bits`; a commit whose flags grew is walked (again).
  void reach(uint32_t commit, uint64_t bits) {
    grow(commit);
    const uint64_t before = flags_[commit];
    const uint64_t after = before | bits;
    if (after == before) return;
    if (before == 0 && marks_[commit] == 0) touched_.push_back(commit);
    flags_[commit] = after;
    if (marks_[commit] & kQueued) {
      if (live(after) && !live(before)) ++live_;
      if (live(before) && !live(after)) --live_;
    } else if (!(marks_[commit] & kPending)) {
      marks_[commit] |= kPending;
      pending_.push_back(commit);
    }
    if (marks_[commit] & kTip) decide();
  }

  // The pairs one of whose commits the other side reached.
  void decide() {
    bool any = false;
    for (size_t slot = 0; slot < members_.size(); ++slot) {
      const uint64_t first = uint64_t{1} << (2 * slot);
      const uint64_t second = first << 1;
      if (!(open_ & first)) continue;
      if (flags_[tips_[slot][0]] & second) {
        pairs_.finish(members_[slot], HistoryOrder::FirstBeforeSecond);
      } else if (flags_[tips_[slot][1]] & first) {
        pairs_.finish(members_[slot], HistoryOrder::SecondBeforeFirst);
      } else {
        continue;
      }
      open_ &= ~first;
      any = true;
    }
    if (any) recount();
  }

  void recount() {
    live_ = 0;
    for (const auto& [date, id] : queue_) live_ += live(flags_[id]) ? 1 : 0;
  }

  // The commits reached and not yet queued: read (those unread in one
  // round) and queued by date; one git cannot read ends every open pair
  // that reached it, as git's own walk would fail there.
  void take_pending() {
    std::vector<Request> round;
    for (uint32_t id : pending_) {
      const Facts::State state = objects_.facts(id).state;
      if (state == Facts::State::NotAsked || state == Facts::State::Typed) round.push_back({true, id});
    }
    if (!round.empty()) reader_.read(round);
    std::vector<uint32_t> taken;
    taken.swap(pending_);
    uint64_t failed = 0;
    for (uint32_t id : taken) {
      marks_[id] &= static_cast<uint8_t>(~kPending);
      const Facts& f = objects_.facts(id);
      if (f.state == Facts::State::Commit) {
        marks_[id] |= kQueued;
        queue_.emplace_back(f.date, id);
        std::push_heap(queue_.begin(), queue_.end());
        if (live(flags_[id])) ++live_;
        continue;
      }
      // Not read, or no commit: the pairs it reached have no answer.
      const uint64_t reached = (flags_[id] | (flags_[id] >> 1)) & kLowBits & open_ & ~failed;
      for (size_t slot = 0; slot < members_.size(); ++slot) {
        if (reached & (uint64_t{1} << (2 * slot))) {
          pairs_.finish(members_[slot], HistoryOrder::Unreadable, &objects_, id);
        }
      }
      failed |= reached;
    }
    if (failed) {
      open_ &= ~failed;
      recount();
    }
  }

  Objects& objects_;
  HistoryReader& reader_;
  Pairs& pairs_;
  std::vector<size_t> members_;                        // the pair each slot answers
  std::array<std::array<uint32_t, 2>, kPairsPerWalk> tips_{};
  uint64_t open_ = 0;                                  // low bit of each slot not yet answered
  std::vector<uint64_t> flags_;                        // by object: two bits a slot
  std::vector<uint8_t> marks_;                         // by object: kQueued, kPending, kTip
  std::vector<uint32_t> touched_;                      // objects whose flags or marks were set
  std::vector<std::pair<int64_t, uint32_t>> queue_;    // (date, commit): a heap, newest first
  std::vector<uint32_t> pending_;                      // reached, queued once read
  size_t live_ = 0;                                    // queued commits live() holds for
};

}  // namespace

std::string describe(const HistoryOrderAnswer& answer) {
  switch (answer.order) {
    case HistoryOrder::FirstBeforeSecond: return "first_before_second";
    case HistoryOrder::SecondBeforeFirst: return "second_before_first";
    case HistoryOrder::Unordered: return "unordered";
    case HistoryOrder::Unreadable:
      return "unreadable " + answer.unreadable + (answer.why.empty() ? "" : " (" + answer.why + ")");
  }
  return "unordered";
}

Result<std::vector<HistoryOrderAnswer>, std::string> history_order(
    const std::string& repo_dir, const std::vector<std::pair<std::string, std::string>>& asked) {
  Pairs pairs{std::vector<HistoryOrderAnswer>(asked.size()), std::vector<bool>(asked.size(), false)};
  if (asked.empty()) return std::move(pairs.answers);
  Objects objects;
  std::vector<std::array<uint32_t, 2>> given(asked.size());
  for (size_t i = 0; i < asked.size(); ++i) given[i] = {objects.intern(asked[i].first), objects.intern(asked[i].second)};
  HistoryReader reader(repo_dir, objects, asked.size());
  if (Status<std::string> started = reader.start(); !started) return Err(std::move(started.error()));
  const std::vector<std::array<uint32_t, 2>> commits = peel(given, objects, reader, pairs);
  SharedWalk walk(objects, reader, pairs);
  std::vector<size_t> members;
  for (size_t i = 0; i < asked.size(); ++i) {
    if (pairs.done[i]) continue;
    members.push_back(i);
    if (members.size() == kPairsPerWalk) {
      walk.walk(members, commits);
      members.clear();
    }
  }
  if (!members.empty()) walk.walk(members, commits);
  return std::move(pairs.answers);
}

}  // namespace orvel
