#include "auth/login_guard.h"

#include <algorithm>

#include "core/text.h"

namespace kiln::auth {

// The slot counter shared by the guard and its outstanding slots, so that a
// slot outliving its guard still releases safely.
struct LoginSlot::State {
  explicit State(int slots) : free(slots) {}
  std::mutex mu;
  int free;
};

TokenBucket::TokenBucket(GuardClock::duration interval, int burst, GuardClock::time_point now)
    : interval_(interval), credit_(interval * burst), capacity_(interval * burst), last_(now) {}

void TokenBucket::refill(GuardClock::time_point now) {
  if (now <= last_) return;  // a clock that stands still or steps back adds nothing
  credit_ = std::min(capacity_, credit_ + (now - last_));
  last_ = now;
}

bool TokenBucket::allow(GuardClock::time_point now) {
  refill(now);
  if (credit_ < interval_) return false;
  credit_ -= interval_;
  return true;
}

int TokenBucket::available(GuardClock::time_point now) {
  refill(now);
  return static_cast<int>(credit_ / interval_);
}

bool TokenBucket::full(GuardClock::time_point now) const {
  return credit_ + std::max(GuardClock::duration::zero(), now - last_) >= capacity_;
}

LoginSlot& LoginSlot::operator=(LoginSlot&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void LoginSlot::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    ++state_->free;
  }
  state_.reset();
}

LoginGuard::LoginGuard(std::shared_ptr<const TimeSource> clock) : LoginGuard(std::move(clock), Limits{}) {}

LoginGuard::LoginGuard(std::shared_ptr<const TimeSource> clock, Limits limits)
    : clock_(clock ? std::move(clock) : systemClock()), limits_(limits) {}

LoginGuard::~LoginGuard() = default;

size_t LoginGuard::clientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::optional<LoginSlot> LoginGuard::acquire(std::string_view peerAddress) {
  return admit(clientOf(peerAddress));
}

std::optional<LoginSlot> LoginGuard::admit(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto now = clock_->steady();
  if (!global_) {
    global_.emplace(limits_.globalInterval, limits_.globalBurst, now);
    slots_ = std::make_shared<LoginSlot::State>(limits_.slots);
  }

  // A client whose bucket is full again is no different from one never
  // seen. The admitted attempts of the last minute bound what is left, so
  // this pass stays short.
  std::erase_if(clients_, [&](const auto& entry) { return entry.second.limiter.full(now); });

  auto it = clients_.find(key);
  if (it == clients_.end()) {
    // A new client has a full bucket: only the global one can refuse it,
    // and then there is nothing to remember.
    if (global_->available(now) < 1) return std::nullopt;
    if (!clients_.empty() && clients_.size() >= limits_.maxClients) {
      auto oldest = std::min_element(clients_.begin(), clients_.end(),
                                     [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
      clients_.erase(oldest);
    }
    it = clients_.emplace(std::string(key), Client{TokenBucket(limits_.clientInterval, limits_.clientBurst, now), now})
             .first;
  }
  Client& client = it->second;
  client.seen = now;
  // The client's own bucket comes first: a client that is already refused
  // must not drain the server-wide bucket and so lock everyone else out.
  // The client is charged only once the global bucket has admitted, so a
  // server-wide refusal costs it nothing either.
  if (client.limiter.available(now) < 1) return std::nullopt;
  if (!global_->allow(now)) return std::nullopt;
  client.limiter.allow(now);

  {
    std::lock_guard slotLock(slots_->mu);
    if (slots_->free == 0) return std::nullopt;
    --slots_->free;
  }
  return LoginSlot(slots_);
}

}  // namespace kiln::auth
