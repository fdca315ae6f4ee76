#include "node/repos/history_order.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <optional>
#include <queue>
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
// New gits started after one ended while reading an object, at most.
constexpr int kMostRestarts = 16;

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

 private:
  std::unordered_map<std::string, uint32_t> index_;
  // Deques: a reference to an object's facts stays valid while objects are
  // added (reading a commit adds its parents).
  std::deque<std::string> names_;
  std::deque<Facts> facts_;
};

struct Request {
  bool whole = false;  // contents (else info)
  uint32_t id = kNone;
};

// "<name> <value>" header lines of a commit or tag, up to the blank line.
void read_commit(std::string_view bytes, Objects& objects, Facts& facts) {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    const std::string_view line = bytes.substr(0, lf);
    if (line.empty()) break;
    if (line.starts_with("parent ")) {
      facts.parents.push_back(objects.intern(line.substr(7)));
    } else if (line.starts_with("committer ")) {
      // "committer Name <mail> 1700000000 +0000"
      const size_t tz = line.rfind(' ');
      const size_t time = tz == std::string_view::npos ? tz : line.rfind(' ', tz - 1);
      if (time != std::string_view::npos) {
        const std::string_view digits = line.substr(time + 1, tz - time - 1);
        std::from_chars(digits.data(), digits.data() + digits.size(), facts.date);
      }
    }
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
  }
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
      const int ready = ::poll(fds, 2, 60'000);
      if (ready < 0 && errno == EINTR) continue;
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

 private:
  std::string repo_dir_;
  std::optional<GitChild> child_;
  std::string buffered_;
  size_t taken_ = 0;
};

// Flags of a commit in one pair's walk, as in git's merge-base walk.
constexpr uint8_t kFromFirst = 1;
constexpr uint8_t kFromSecond = 2;
constexpr uint8_t kStale = 4;  // below a commit both sides reach

struct PairWalk {
  uint32_t given[2] = {kNone, kNone};
  uint32_t peeled[2] = {kNone, kNone};
  int peels[2] = {0, 0};
  bool started = false;
  bool done = false;
  HistoryOrderAnswer answer;
  std::unordered_map<uint32_t, uint8_t> flags;
  std::priority_queue<std::pair<int64_t, uint32_t>> queue;  // (date, commit): newest first
  std::vector<uint32_t> pending;                            // reached, queued once read
  std::unordered_map<uint32_t, uint32_t> entries;           // queue and pending entries of each commit
  size_t live = 0;                                          // entries of commits not stale

  void finish(HistoryOrder order, std::string unreadable = {}) {
    done = true;
    answer = HistoryOrderAnswer{order, std::move(unreadable)};
    flags.clear();
    queue = {};
    pending.clear();
    entries.clear();
  }
  void enter(uint32_t commit) {
    ++entries[commit];
    if (!(flags[commit] & kStale)) ++live;
    pending.push_back(commit);
  }
  void paint(uint32_t commit, uint8_t with) {
    uint8_t& f = flags[commit];
    const bool was_stale = f & kStale;
    f |= with;
    if (!was_stale && (f & kStale)) {
      auto it = entries.find(commit);
      if (it != entries.end()) live -= it->second;
    }
  }
};

// Moves `walk` as far as the objects read allow; adds to `needed` what it
// waits for.
void advance(PairWalk& walk, Objects& objects, std::vector<Request>& needed) {
  // Each side peeled to its commit.
  bool waiting = false;
  for (int side = 0; side < 2 && !walk.done; ++side) {
    while (walk.peeled[side] == kNone) {
      const uint32_t at = walk.given[side];
      Facts& f = objects.facts(at);
      if (f.state == Facts::State::NotAsked) {
        needed.push_back({false, at});
        waiting = true;
        break;
      }
      if (f.state == Facts::State::Typed) {
        needed.push_back({true, at});
        waiting = true;
        break;
      }
      if (f.state == Facts::State::Unreadable) return walk.finish(HistoryOrder::Unreadable, objects.name(at));
      if (f.state == Facts::State::Other) return walk.finish(HistoryOrder::Unordered);
      if (f.state == Facts::State::Commit) {
        walk.peeled[side] = at;
        break;
      }
      // A tag: on to what it names.
      if (++walk.peels[side] > kMostPeels || f.target == kNone) return walk.finish(HistoryOrder::Unordered);
      walk.given[side] = f.target;
    }
  }
  if (waiting || walk.done) return;
  const uint32_t first = walk.peeled[0];
  const uint32_t second = walk.peeled[1];
  if (first == second) return walk.finish(HistoryOrder::Unordered);
  if (!walk.started) {
    walk.started = true;
    walk.paint(first, kFromFirst);
    walk.paint(second, kFromSecond);
    walk.enter(first);
    walk.enter(second);
  }
  for (;;) {
    // What was reached goes to the queue once read.
    std::vector<uint32_t> still;
    for (uint32_t commit : walk.pending) {
      Facts& f = objects.facts(commit);
      if (f.state == Facts::State::Commit) {
        walk.queue.emplace(f.date, commit);
      } else if (f.state == Facts::State::NotAsked || f.state == Facts::State::Typed) {
        needed.push_back({true, commit});
        still.push_back(commit);
      } else {
        // A parent git does not hold, or that is no commit.
        return walk.finish(HistoryOrder::Unreadable, objects.name(commit));
      }
    }
    walk.pending = std::move(still);
    if (!walk.pending.empty()) return;
    // Every entry left lies below a commit both sides reach: no answer there.
    if (walk.live == 0 || walk.queue.empty()) return walk.finish(HistoryOrder::Unordered);
    const uint32_t commit = walk.queue.top().second;
    walk.queue.pop();
    uint8_t f = walk.flags[commit] & (kFromFirst | kFromSecond | kStale);
    if (--walk.entries[commit] == 0) walk.entries.erase(commit);
    if (!(f & kStale)) --walk.live;
    if (f == (kFromFirst | kFromSecond)) f |= kStale;  // a common ancestor: what lies below it is no answer
    for (uint32_t parent : objects.facts(commit).parents) {
      auto it = walk.flags.find(parent);
      if (it != walk.flags.end() && (it->second & f) == f) continue;
      walk.paint(parent, f);
      walk.enter(parent);
    }
    if (walk.flags[first] & kFromSecond) return walk.finish(HistoryOrder::FirstBeforeSecond);
    if (walk.flags[second] & kFromFirst) return walk.finish(HistoryOrder::SecondBeforeFirst);
  }
}

}  // namespace

std::string describe(const HistoryOrderAnswer& answer) {
  switch (answer.order) {
    case HistoryOrder::FirstBeforeSecond: return "first_before_second";
    case HistoryOrder::SecondBeforeFirst: return "second_before_first";
    case HistoryOrder::Unordered: return "unordered";
    case HistoryOrder::Unreadable: return "unreadable " + answer.unreadable;
  }
  return "unordered";
}

Result<std::vector<HistoryOrderAnswer>, std::string> history_order(
    const std::string& repo_dir, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<HistoryOrderAnswer> answers(pairs.size());
  if (pairs.empty()) return answers;
  Objects objects;
  std::vector<PairWalk> walks(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    walks[i].given[0] = objects.intern(pairs[i].first);
    walks[i].given[1] = objects.intern(pairs[i].second);
  }
  BatchGit git(repo_dir);
  if (Status<std::string> started = git.start(); !started) return Err(std::move(started.error()));
  int restarts = 0;
  for (;;) {
    std::vector<Request> round;
    for (PairWalk& walk : walks) {
      if (!walk.done) advance(walk, objects, round);
    }
    if (round.empty()) break;
    // A commit many walks wait for is asked once.
    std::vector<Request> asked;
    asked.reserve(round.size());
    std::unordered_set<uint64_t> once;
    for (const Request& r : round) {
      if (once.insert(uint64_t{r.id} * 2 + (r.whole ? 1 : 0)).second) asked.push_back(r);
    }
    auto record = [&](size_t k, std::optional<std::string_view> type, uint64_t size, std::string_view bytes) {
      const Request& r = asked[k];
      Facts& f = objects.facts(r.id);
      if (!type) {
        f.state = Facts::State::Unreadable;
        return;
      }
      if (!r.whole && f.state != Facts::State::NotAsked) return;
      const bool commit = *type == "commit";
      const bool tag = *type == "tag";
      if (!r.whole) {
        // The same object read whole this round already knows more.
        if (f.state == Facts::State::NotAsked) {
          f.state = (commit || tag) && size <= kMostObjectBytes ? Facts::State::Typed : Facts::State::Other;
        }
        return;
      }
      if (commit) {
        f.state = Facts::State::Commit;
        read_commit(bytes, objects, f);
      } else if (tag) {
        std::optional<uint32_t> target = tag_target(bytes, objects);
        f.state = target ? Facts::State::Tag : Facts::State::Other;
        if (target) f.target = *target;
      } else {
        // A parent a commit names is a commit: anything else is damage.
        f.state = Facts::State::Unreadable;
      }
    };
    size_t from = 0;
    while (from < asked.size()) {
      std::vector<Request> rest(asked.begin() + static_cast<std::ptrdiff_t>(from), asked.end());
      const size_t got = git.ask(rest, objects, [&](size_t k, std::optional<std::string_view> type, uint64_t size,
                                                    std::string_view bytes) { record(from + k, type, size, bytes); });
      from += got;
      if (from == asked.size()) break;
      // git ended (or stalled) at this object: it is one git cannot read,
      // and the rest is asked of a new git.
      objects.facts(asked[from].id).state = Facts::State::Unreadable;
      ++from;
      git.stop(true);
      if (++restarts > kMostRestarts) {
        for (size_t k = from; k < asked.size(); ++k) objects.facts(asked[k].id).state = Facts::State::Unreadable;
        break;
      }
      if (Status<std::string> again = git.start(); !again) {
        for (size_t k = from; k < asked.size(); ++k) objects.facts(asked[k].id).state = Facts::State::Unreadable;
        break;
      }
    }
  }
  for (size_t i = 0; i < walks.size(); ++i) answers[i] = walks[i].answer;
  return answers;
}

}  // namespace orvel
