/*
 * Keeps a running total for the pool and one per address and account key. check tests a claim
 * against the budget and then against each share, add and give move all the totals together, and
 * take joins check and add. Callers must give back with the same owner they added with, or the key
 * totals drift from the pool's.
 */
#include "node/http/client_shares.h"

#include <algorithm>
#include <array>

namespace orvel::http {

namespace {

std::array<std::string, 2> keys_of(const ShareOwner& owner) {
  return {owner.address.empty() ? std::string() : "a:" + owner.address,
          owner.account.empty() ? std::string() : "u:" + owner.account};
}

}  // namespace

SharedPool::SharedPool(std::uint64_t budget, std::size_t divisor)
    : budget_(budget), share_(std::max<std::uint64_t>(1, budget / std::max<std::size_t>(1, divisor))) {}

bool SharedPool::fits(std::uint64_t held, std::uint64_t own, std::uint64_t amount, std::uint64_t limit) {
  // own is capped at held so the unsigned subtraction cannot wrap.
  const std::uint64_t others = held - std::min(own, held);
  if (others == 0) return true;
  // Compares by subtraction because held + amount could overflow. With limit 100 and held 70, an
  // amount of 30 fits and 31 does not.
  return amount <= limit && held <= limit - amount;
}

SharedPool::Fit SharedPool::check(const ShareOwner& owner, std::uint64_t amount, std::uint64_t own) const {
  if (!fits(held_, own, amount, budget_)) return Fit::PoolFull;
  for (const std::string& key : keys_of(owner)) {
    if (key.empty()) continue;
    const auto it = by_key_.find(key);
    if (!fits(it == by_key_.end() ? 0 : it->second, own, amount, share_)) return Fit::ShareFull;
  }
  return Fit::Yes;
}

SharedPool::Fit SharedPool::take(const ShareOwner& owner, std::uint64_t amount, std::uint64_t own) {
  const Fit fit = check(owner, amount, own);
  if (fit == Fit::Yes) add(owner, amount);
  return fit;
}

void SharedPool::add(const ShareOwner& owner, std::uint64_t amount) {
  if (amount == 0) return;
  held_ += amount;
  for (const std::string& key : keys_of(owner)) {
    if (!key.empty()) by_key_[key] += amount;
  }
}

void SharedPool::give(const ShareOwner& owner, std::uint64_t amount) {
  if (amount == 0) return;
  held_ -= std::min(amount, held_);
  for (const std::string& key : keys_of(owner)) {
    if (key.empty()) continue;
    const auto it = by_key_.find(key);
    if (it == by_key_.end()) continue;
    it->second -= std::min(amount, it->second);
    // Keys at zero are removed, so the map does not grow with every client ever seen.
    if (it->second == 0) by_key_.erase(it);
  }
}

std::uint64_t SharedPool::held_by(const ShareOwner& owner) const {
  std::uint64_t most = 0;
  for (const std::string& key : keys_of(owner)) {
    if (key.empty()) continue;
    const auto it = by_key_.find(key);
    if (it != by_key_.end()) most = std::max(most, it->second);
  }
  return most;
}

}  // namespace orvel::http
