#include "node/repos/history_order_keeper.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace orvel {
namespace {

// One walk of a repository's pairs, shared by the check that started it and
// every check that waits for it.
struct Walk {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool ended = false;  // "history order keeper lock" guards these two
  Result<std::vector<HistoryOrderAnswer>, std::string> answers = std::vector<HistoryOrderAnswer>{};
};

// "history order keeper lock" guards everything here. Never destroyed: a
// walk may outlive main.
struct Keeper {
  std::mutex mutex;
  std::condition_variable walk_ended;
  std::unordered_map<std::string, HistoryOrderAnswer> kept;  // key() -> answer
  std::deque<std::string> kept_order;                         // oldest first
  std::map<std::string, std::shared_ptr<Walk>> walking;       // repository -> its walk
  uint64_t started = 0;
};
Keeper& keeper() {
  static Keeper* kept = new Keeper;
  return *kept;
}

std::string key(const std::string& repo_dir, const std::pair<std::string, std::string>& pair) {
  std::string out;
  out.reserve(repo_dir.size() + pair.first.size() + pair.second.size() + 2);
  out += repo_dir;
  out += '\0';
  out += pair.first;
  out += '\0';
  out += pair.second;
  return out;
}

// Runs `walk` to its end and hands its answers to the keeper.
void run_walk(const std::string& repo_dir, const std::shared_ptr<Walk>& walk) {
  Result<std::vector<HistoryOrderAnswer>, std::string> answers = history_order(repo_dir, walk->pairs);
  Keeper& k = keeper();
  std::lock_guard<std::mutex> hold(k.mutex);
  if (answers) {
    for (size_t i = 0; i < walk->pairs.size(); ++i) {
      const HistoryOrderAnswer& answer = (*answers)[i];
      if (answer.order == HistoryOrder::Unreadable) continue;
      std::string name = key(repo_dir, walk->pairs[i]);
      if (!k.kept.insert_or_assign(name, answer).second) continue;
      k.kept_order.push_back(std::move(name));
      if (k.kept_order.size() > kKeptOrders) {
        k.kept.erase(k.kept_order.front());
        k.kept_order.pop_front();
      }
    }
  }
  walk->answers = std::move(answers);
  walk->ended = true;
  auto it = k.walking.find(repo_dir);
  if (it != k.walking.end() && it->second == walk) k.walking.erase(it);
  k.walk_ended.notify_all();
}

}  // namespace

Result<std::vector<std::optional<HistoryOrderAnswer>>, std::string> kept_history_order(
    const std::string& repo_dir, const std::vector<std::pair<std::string, std::string>>& pairs,
    std::optional<std::chrono::steady_clock::time_point> wait_until) {
  Keeper& k = keeper();
  std::vector<std::optional<HistoryOrderAnswer>> out(pairs.size());
  std::unique_lock<std::mutex> hold(k.mutex);
  // The walks this call waits for, and where each answers each pair.
  std::vector<std::pair<std::shared_ptr<Walk>, std::map<std::string, size_t>>> waits;
  for (;;) {
    std::vector<size_t> unknown;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (out[i]) continue;
      auto kept = k.kept.find(key(repo_dir, pairs[i]));
      if (kept != k.kept.end()) {
        out[i] = kept->second;
      } else {
        unknown.push_back(i);
      }
    }
    // What the walks waited for have answered.
    for (auto& [walk, at] : waits) {
      if (!walk->ended) continue;
      if (!walk->answers) return Err(walk->answers.error());
      for (size_t i : unknown) {
        auto found = at.find(key(repo_dir, pairs[i]));
        if (found != at.end()) out[i] = (*walk->answers)[found->second];
      }
    }
    std::erase_if(unknown, [&](size_t i) { return out[i].has_value(); });
    if (unknown.empty()) return out;
    std::erase_if(waits, [](const auto& w) { return w.first->ended; });
    if (waits.empty()) {
      // The repository's walk, if it answers any of them, else a new one
      // once none runs.
      auto running = k.walking.find(repo_dir);
      std::shared_ptr<Walk> walk;
      if (running != k.walking.end()) {
        walk = running->second;
      } else {
        walk = std::make_shared<Walk>();
        for (size_t i : unknown) walk->pairs.push_back(pairs[i]);
        k.walking.emplace(repo_dir, walk);
        ++k.started;
        hold.unlock();
        try {
          std::thread([repo_dir, walk] { run_walk(repo_dir, walk); }).detach();
        } catch (const std::system_error&) {
          run_walk(repo_dir, walk);  // no thread to be had: walked here
        }
        hold.lock();
      }
      std::map<std::string, size_t> at;
      for (size_t i = 0; i < walk->pairs.size(); ++i) at.emplace(key(repo_dir, walk->pairs[i]), i);
      waits.emplace_back(walk, std::move(at));
    }
    if (!wait_until) {
      k.walk_ended.wait(hold);
    } else if (k.walk_ended.wait_until(hold, *wait_until) == std::cv_status::timeout) {
      // Once more with what has ended meanwhile, then what is left is unknown.
      bool any_ended = false;
      for (auto& [walk, at] : waits) any_ended = any_ended || walk->ended;
      if (!any_ended) return out;
      wait_until = std::chrono::steady_clock::now();
    }
  }
}

uint64_t history_walks_started() {
  std::lock_guard<std::mutex> hold(keeper().mutex);
  return keeper().started;
}

}  // namespace orvel
