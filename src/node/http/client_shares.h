// SharedPool: one pool the node hands out to its clients (bytes of request
// bodies held in memory, git requests admitted, gits running), with a budget
// for all and a share of it for each client address and each account.
//
// A claim is counted for its owner's address ("a:" key) and account ("u:"
// key); an empty one counts under no share (an internal callback, or "anon"
// on a node without credentials, which is everyone). A claim that grows (a
// body as its bytes arrive) names what it holds already, and that part never
// counts against it: a claim fits when, apart from its own part, its pool
// (or its owner's share) holds nothing, or when what it asks for fits beside
// what is held. So one claim alone always fits, even one larger than the
// whole budget or share (bounded by its own limit elsewhere), and what is
// held never passes the larger of the budget and one claim.
//
// Not locked: the pool's user guards it with its own lock.
//
//   SharedPool bodies(256 << 20, 4);
//   if (bodies.check(owner, 64 * 1024, held_by_this_body) == SharedPool::Fit::Yes) bodies.add(owner, 64 * 1024);
//   ...
//   bodies.give(owner, held_by_this_body);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace orvel::http {

// One client address, and one account, holds at most 1/kShareDivisor of a pool.
inline constexpr std::size_t kShareDivisor = 4;

// Whom a claim is counted for: the client's address (client_address_key) and
// its account; either may be empty.
struct ShareOwner {
  std::string address;
  std::string account;
};

class SharedPool {
 public:
  // The share is budget / divisor, at least 1; a divisor of 0 is taken as 1.
  SharedPool(std::uint64_t budget, std::size_t divisor = kShareDivisor);

  enum class Fit { Yes, PoolFull, ShareFull };

  // Whether `owner` may take `amount` more beside `own`, the part of the
  // pool the same claim holds already (see the top of this file).
  Fit check(const ShareOwner& owner, std::uint64_t amount, std::uint64_t own = 0) const;
  // check(), and the amount counted for the owner when it fits.
  Fit take(const ShareOwner& owner, std::uint64_t amount, std::uint64_t own = 0);
  // Counts `amount` for the owner whatever it holds.
  void add(const ShareOwner& owner, std::uint64_t amount);
  // Gives back what was taken (never more than is counted).
  void give(const ShareOwner& owner, std::uint64_t amount);

  std::uint64_t budget() const { return budget_; }
  std::uint64_t share() const { return share_; }
  std::uint64_t held() const { return held_; }
  // What the owner's address, or its account, holds: the larger of the two.
  std::uint64_t held_by(const ShareOwner& owner) const;

 private:
  static bool fits(std::uint64_t held, std::uint64_t own, std::uint64_t amount, std::uint64_t limit);

  std::uint64_t budget_;
  std::uint64_t share_;
  std::uint64_t held_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_key_;  // "a:" address, "u:" account
};

}  // namespace orvel::http
