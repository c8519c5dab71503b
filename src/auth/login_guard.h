// Admission control for password logins: a global and a per-address token
// bucket, and a small number of slots bounding concurrent password checks
// (each bcrypt comparison is expensive).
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

// One per server. Safe for concurrent use.
class LoginGuard {
 public:
  static constexpr std::chrono::milliseconds kGlobalInterval{500};  // 2 attempts per second
  static constexpr int kGlobalBurst = 8;
  static constexpr std::chrono::seconds kClientInterval{12};  // 5 attempts per minute
  static constexpr int kClientBurst = 5;
  static constexpr std::chrono::minutes kClientExpiry{10};
  static constexpr size_t kMaxClients = 4096;
  static constexpr int kSlots = 4;

  // The buckets refill on `clock`'s monotonic time.
  explicit LoginGuard(std::shared_ptr<const TimeSource> clock = systemClock());
  ~LoginGuard();
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // Admits one login attempt from `peerAddress` ("host:port", "[v6]:port"
  // or a bare host), or refuses it (nullopt; the API answers 429). Refused
  // when the address is new and 4096 addresses are tracked, when the
  // address's bucket is empty (checked first: such a refusal takes nothing
  // from the global bucket), when the global bucket is empty (the address
  // keeps its token), or when all slots are taken.
  std::optional<LoginSlot> acquire(std::string_view peerAddress);

  // Addresses currently tracked.
  size_t clientCount() const;

 private:
  struct Client {
    TokenBucket limiter;
    GuardClock::time_point seen;
  };

  std::shared_ptr<const TimeSource> clock_;
  mutable std::mutex mu_;
  std::optional<TokenBucket> global_;
  std::map<std::string, Client, std::less<>> clients_;
  std::shared_ptr<LoginSlot::State> slots_;
};

// The part of a peer address that identifies a client: the host without
// the port, or the whole text when it carries no port.
std::string loginClientKey(std::string_view peerAddress);

}  // namespace kiln::auth
