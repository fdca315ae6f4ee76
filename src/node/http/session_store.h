// SessionStore: browser sessions and single-use challenges, in memory only.
//
// A session maps a random token, sent as the cookie `orvel_session`, to a user
// for twelve hours. A challenge is a random value a passkey sign-in or an
// access request fetches first and may spend exactly once within two minutes.
// A restart signs everybody out and forgets every challenge.
//
// Token and challenge forms (32 random bytes r, wiped after use):
//   session token: digest_text(BLAKE3(r))           "1e-" and 64 lower-case hex digits
//   challenge:     BLAKE3 ContentHash of the bytes of digest_text(BLAKE3(r))
//
// Both lists are kept in creation order and bounded; when full, the oldest
// entries go first, so the newest always survive. Expired entries are removed
// by the next call that takes the list's lock. "Now" is the wall clock in whole
// unix seconds (0 before 1970); an entry is gone at its `expires_at` second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "node/http/front_door_clock.h"
#include "node/http/http_request.h"
#include "oplog/content_hash.h"

namespace orvel::http {

inline constexpr uint64_t kSessionLifeSecs = 43200;
inline constexpr size_t kMaxSessions = 4096;
inline constexpr uint64_t kChallengeLifeSecs = 120;
inline constexpr size_t kMaxChallenges = 1024;
inline constexpr std::string_view kSessionCookieName = "orvel_session";

struct Session {
  std::string token;  // "1e-" and 64 lower-case hex digits
  std::string user;
  uint64_t expires_at = 0;  // unix seconds
  // The credential id of the passkey that opened the session; absent for a
  // sign-in with a secret.
  std::optional<std::string> passkey = std::nullopt;
};

// The ceremony a challenge was issued for; it is spent in that one only.
enum class Ceremony : uint8_t { PasskeySignin = 0, AccessRequest = 1 };
inline constexpr size_t kCeremonies = 2;

struct Challenge {
  ContentHash hash;
  uint64_t expires_at = 0;  // unix seconds
};

// One per node, shared by every request thread. The two lists have separate
// locks and no operation holds both; random bytes and hashes are made before
// a lock is taken.
class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<const FrontDoorClock> clock = system_front_door_clock());
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Opens a session for `user` and returns its token; `passkey` is the
  // credential id of the passkey that signed in, if one did.
  std::string create_session(std::string user, std::optional<std::string> passkey = std::nullopt);
  // The user of the live session whose token equals `token` (compared in
  // constant time), or nothing.
  std::optional<std::string> find_session(std::string_view token);
  // Sign-out: removes every session whose token equals `token` (compared in
  // constant time); returns how many went.
  size_t remove_session(std::string_view token);
  // When a credential ends or is replaced (revocation, a new token), every
  // session of `user` ends with it; returns how many went.
  size_t end_sessions_of(std::string_view user);
  // When a passkey is removed, the sessions it opened for `user` end.
  size_t end_passkey_sessions(std::string_view user, std::string_view credential_id);

  // A fresh challenge for `ceremony`, live for 120 seconds.
  ContentHash issue_challenge(Ceremony ceremony);
  // True when the challenge (same codec, same digest bytes) was live and
  // issued for `ceremony`; it is removed, so it is accepted once only. A
  // challenge of another ceremony is neither accepted nor spent.
  bool consume_challenge(Ceremony ceremony, const ContentHash& hash);

  // Live entries now (after removing expired ones).
  size_t session_count();
  size_t challenge_count();  // of every ceremony

 private:
  uint64_t now() const;
  void purge_sessions(uint64_t now);    // caller holds sessions_mutex_
  void purge_challenges(uint64_t now);  // caller holds challenges_mutex_

  std::shared_ptr<const FrontDoorClock> clock_;
  std::mutex sessions_mutex_;  // "session lock": guards sessions_
  std::deque<Session> sessions_;
  std::mutex challenges_mutex_;  // "challenge lock": guards challenges_
  // One list per ceremony, each bounded by kMaxChallenges, so one ceremony's
  // traffic never pushes out another's challenges.
  std::deque<Challenge> challenges_[kCeremonies];
};

// The `orvel_session` value of a Cookie header value, or nothing. The value is
// split at ';'; each piece is trimmed of white space and split at its first
// '='; the first piece named exactly "orvel_session" (case-sensitive, no space
// before '=') gives the text after '=', which may be empty.
std::optional<std::string> session_cookie_value(std::optional<std::string_view> cookie);

// True when the first Cookie header carries an `orvel_session` value that
// names a live session.
bool has_live_session(const Headers& headers, SessionStore& store);

}  // namespace orvel::http
