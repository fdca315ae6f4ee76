/*
 * Issues, looks up and withdraws browser sessions and challenges held in deques, and finds the
 * session cookie in a request. No timer runs: the calls that add, look up, spend or count read the
 * clock, take one list's lock and drop expired entries before their own work, while the three that
 * end sessions only remove what they match. A request's path runs from has_live_session through
 * session_cookie_value to find_session.
 */
#include "node/http/session_store.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "common/constant_time.h"
#include "common/utf8.h"
#include "node/http/request_headers.h"
#include "oplog/sodium_init.h"

namespace orvel::http {

namespace {

// digest_text of the BLAKE3 hash of 32 fresh random bytes; the bytes are wiped.
std::string random_digest_text() {
  // libsodium has to be initialized before its random generator is used, so this comes first.
  ensure_sodium_initialized();
  std::array<unsigned char, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  std::string text = digest_text(blake3_content_hash(
      std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size())));
  // A plain memset on an array about to go out of scope may be optimized away; sodium_memzero is
  // not.
  sodium_memzero(seed.data(), seed.size());
  return text;
}

}  // namespace

SessionStore::SessionStore(std::shared_ptr<const FrontDoorClock> clock) : clock_(std::move(clock)) {}

uint64_t SessionStore::now() const { return unix_seconds(clock_->wall_now()); }

// Scans the whole list, since creation order need not be expiry order: the wall clock can be set
// back between two sign-ins. A session opened at second 1000 expires at 44200, so it is found at
// 44199 and gone at 44200.
void SessionStore::purge_sessions(uint64_t now) {
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [now](const Session& s) { return s.expires_at <= now; }),
                  sessions_.end());
}

void SessionStore::purge_challenges(uint64_t now) {
  for (std::deque<Challenge>& list : challenges_) {
    list.erase(std::remove_if(list.begin(), list.end(), [now](const Challenge& c) { return c.expires_at <= now; }),
               list.end());
  }
}

std::string SessionStore::create_session(std::string user, std::optional<std::string> passkey) {
  std::string token = random_digest_text();
  uint64_t t = now();
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  // Purging first keeps expired entries from costing a live session its place. With 4096 live ones
  // the loop drops one, and the push brings the list back to 4096.
  purge_sessions(t);
  while (sessions_.size() > kMaxSessions - 1) sessions_.pop_front();
  sessions_.push_back(Session{token, std::move(user), t + kSessionLifeSecs, std::move(passkey)});
  return token;
}

std::optional<std::string> SessionStore::find_session(std::string_view token) {
  uint64_t t = now();
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  purge_sessions(t);
  for (const Session& s : sessions_) {
    if (constant_time_equal(s.token, token)) return s.user;
  }
  return std::nullopt;
}

size_t SessionStore::remove_session(std::string_view token) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  // No purge runs here, so a matching session that has expired but is still listed is counted too.
  size_t before = sessions_.size();
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [token](const Session& s) { return constant_time_equal(s.token, token); }),
                  sessions_.end());
  return before - sessions_.size();
}

size_t SessionStore::end_sessions_of(std::string_view user) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  return std::erase_if(sessions_, [user](const Session& s) { return s.user == user; });
}

size_t SessionStore::end_passkey_sessions(std::string_view user, std::string_view credential_id) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  return std::erase_if(sessions_,
                       [&](const Session& s) { return s.user == user && s.passkey && *s.passkey == credential_id; });
}

ContentHash SessionStore::issue_challenge(Ceremony ceremony) {
  ContentHash challenge = blake3_content_hash(random_digest_text());
  uint64_t t = now();
  std::lock_guard<std::mutex> lock(challenges_mutex_);
  purge_challenges(t);
  std::deque<Challenge>& list = challenges_[static_cast<size_t>(ceremony)];
  while (list.size() > kMaxChallenges - 1) list.pop_front();
  list.push_back(Challenge{challenge, t + kChallengeLifeSecs});
  return challenge;
}

// Search and removal happen under one hold of the lock, so of two requests bringing the same
// challenge only one gets true. The purge before the search makes an expired challenge fail like
// an unknown one.
bool SessionStore::consume_challenge(Ceremony ceremony, const ContentHash& hash) {
  uint64_t t = now();
  std::lock_guard<std::mutex> lock(challenges_mutex_);
  purge_challenges(t);
  std::deque<Challenge>& list = challenges_[static_cast<size_t>(ceremony)];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->hash.codec == hash.codec && it->hash.digest == hash.digest) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

size_t SessionStore::session_count() {
  uint64_t t = now();
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  purge_sessions(t);
  return sessions_.size();
}

size_t SessionStore::challenge_count() {
  uint64_t t = now();
  std::lock_guard<std::mutex> lock(challenges_mutex_);
  purge_challenges(t);
  size_t count = 0;
  for (const std::deque<Challenge>& list : challenges_) count += list.size();
  return count;
}

std::optional<std::string> session_cookie_value(std::optional<std::string_view> cookie) {
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    size_t semi = rest.find(';');
    // Without a ';' left, `semi` is npos and substr takes the whole rest. In "a=1;
    // orvel_session=x" the first piece is "a=1"; the second loses its leading space and gives "x".
    std::string_view piece = trim_unicode_white_space(rest.substr(0, semi));
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == kSessionCookieName) {
      return std::string(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

bool has_live_session(const Headers& headers, SessionStore& store) {
  std::optional<std::string> cookie = header_value(headers, "Cookie");
  if (!cookie) return false;
  std::optional<std::string> token = session_cookie_value(*cookie);
  return token && store.find_session(*token).has_value();
}

}  // namespace orvel::http
