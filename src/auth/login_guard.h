// Admission control for password checks (sign-ins and password changes):
// a global token bucket and one per client (an address, or an account), and
// a small number of slots bounding concurrent password checks (each bcrypt
// comparison is expensive).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace kiln::auth {

using GuardClock = std::chrono::steady_clock;

// A token bucket: holds up to `burst` tokens, starts full and gains one
// token every `interval`. Time is passed in, so tests drive it with a fake
// clock. Not synchronised; the owner locks.
class TokenBucket {
 public:
  TokenBucket(GuardClock::duration interval, int burst, GuardClock::time_point now);

  // Takes one token when one is available.
  bool allow(GuardClock::time_point now);
  // Whole tokens available at `now`.
  int available(GuardClock::time_point now);
  // True when the bucket holds all `burst` tokens at `now`: from then on it
  // behaves exactly like a new one.
  bool full(GuardClock::time_point now) const;

 private:
  void refill(GuardClock::time_point now);

  GuardClock::duration interval_;
  // Accumulated credit measured in time; one token is `interval_` of it.
  // Kept in integer clock ticks so refills are exact.
  GuardClock::duration credit_;
  GuardClock::duration capacity_;
  GuardClock::time_point last_;
};

class LoginGuard;

// One admitted login attempt. Holding it keeps one of the guard's slots;
// destruction (or release()) frees it exactly once, on every path.
class LoginSlot {
 public:
  LoginSlot() = default;
  LoginSlot(LoginSlot&& o) noexcept : state_(std::move(o.state_)) {}
  LoginSlot& operator=(LoginSlot&& o) noexcept;
  LoginSlot(const LoginSlot&) = delete;
  LoginSlot& operator=(const LoginSlot&) = delete;
  ~LoginSlot() { release(); }

  void release();
  bool held() const { return state_ != nullptr; }

  struct State;

 private:
  friend class LoginGuard;
  explicit LoginSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// One per server, shared by every route that checks a password. Safe for
// concurrent use.
//
// The table of clients holds only what it must: a client whose bucket is
// full again (at most a minute after its last admitted attempt) is dropped,
// since a new entry would behave the same, and a client the global bucket
// refuses is not added, since it was charged nothing. So only admitted
// attempts fill the table, and the global bucket bounds those: with the
// default limits at most 8 + 2 x 60 = 128 clients are tracked at any time,
// however many addresses take part in a flood. Should the table still reach
// its bound, a new client takes the place of the least recently seen one
// instead of being refused. That forgets a client that was partly charged,
// which an attacker could only arrange with more admitted attempts from
// other clients than the global bucket allows in a minute, and what it
// gains (a fresh bucket for one client) is no more than any other client
// of its own already has: the global bucket stays the bound on password
// checks either way, and no full table ever locks a newcomer out.
class LoginGuard {
 public:
  static constexpr std::chrono::milliseconds kGlobalInterval{500};  // 2 attempts per second
  static constexpr int kGlobalBurst = 8;
  static constexpr std::chrono::seconds kClientInterval{12};  // 5 attempts per minute
  static constexpr int kClientBurst = 5;
  static constexpr size_t kMaxClients = 4096;
  static constexpr int kSlots = 4;

  // The guard's limits; tests use small ones to reach the bounds quickly.
  struct Limits {
    GuardClock::duration globalInterval = kGlobalInterval;
    int globalBurst = kGlobalBurst;
    GuardClock::duration clientInterval = kClientInterval;
    int clientBurst = kClientBurst;
    size_t maxClients = kMaxClients;
    int slots = kSlots;
  };

  // The buckets refill on `clock`'s monotonic time.
  explicit LoginGuard(std::shared_ptr<const TimeSource> clock = systemClock());
  LoginGuard(std::shared_ptr<const TimeSource> clock, Limits limits);
  ~LoginGuard();
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // Admits one sign-in attempt from `peerAddress` ("host:port",
  // "[v6]:port" or a bare host; the client is clientOf it), or
  // refuses it (nullopt; the API answers 429).
  std::optional<LoginSlot> acquire(std::string_view peerAddress);
  // Admits one password check for the client `client` (any text that names
  // it, such as "user:<id>"), or refuses it: when the client's bucket is
  // empty (checked first: such a refusal takes nothing from the global
  // bucket), when the global bucket is empty (the client keeps its token),
  // or when all slots are taken.
  std::optional<LoginSlot> admit(std::string_view client);

  // Clients currently tracked.
  size_t clientCount() const;

 private:
  struct Client {
    TokenBucket limiter;
    GuardClock::time_point seen;  // the last attempt, admitted or not
  };

  std::shared_ptr<const TimeSource> clock_;
  Limits limits_;
  mutable std::mutex mu_;
  std::optional<TokenBucket> global_;
  std::map<std::string, Client, std::less<>> clients_;
  std::shared_ptr<LoginSlot::State> slots_;
};

}  // namespace kiln::auth
