/*
 * Watches resource domains on one background thread and queues change notices for each subscriber.
 * The first subscription starts the thread, which then stays until the hub is destroyed; whenever
 * the hub goes from no clients to one, a fresh context is handed to it through next_, and the last
 * client to leave cancels that context. One mutex guards the subscriber set, their queues and this
 * hand-off, but domains load without it. Subscriptions refer back to the hub, so they must be
 * destroyed before it.
 */
#include "api/hub.h"

#include <nlohmann/json.hpp>

#include <map>
#include <system_error>

#include "core/uuid.h"

namespace kiln::api {

ResourceHub::ResourceHub(std::vector<ResourceDomain> domains, HubOptions options)
    : domains_(std::move(domains)), options_(options) {}

ResourceHub::~ResourceHub() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (cancelObserver_) cancelObserver_();
    cancelObserver_ = nullptr;
  }
  wake_.notify_all();
  // Joined without the lock: run() needs it to see closing_, and a pass under way needs it to
  // broadcast.
  if (observer_.joinable()) observer_.join();
}

ResourceHub::Subscription::~Subscription() { hub_.unsubscribe(this); }

std::optional<ResourceHub::Notice> ResourceHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(hub_.mu_);
  // All subscriptions share cv_, so a waiter can wake while its own queue is still empty; the
  // predicate sends it back to waiting.
  hub_.cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  Notice n = std::move(queue_.front());
  queue_.pop_front();
  return n;
}

void ResourceHub::Subscription::setNotify(std::function<void()> fn) {
  std::lock_guard lock(hub_.mu_);
  notify_ = std::move(fn);
}

std::unique_ptr<ResourceHub::Subscription> ResourceHub::subscribe() {
  // Declared before the lock so that, on failure, it is destroyed after the lock is released: its
  // destructor calls unsubscribe(), which takes mu_ again.
  std::unique_ptr<Subscription> sub(new Subscription(*this));
  std::lock_guard lock(mu_);
  if (!observer_.joinable()) {
    try {
      observer_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  subscribers_.insert(sub.get());
  // An earlier, cancelled pass series may still be winding down; the new context waits in next_
  // until run() comes back for it.
  if (!cancelObserver_) {
    auto [ctx, cancel] = Context::background().withCancel();
    cancelObserver_ = cancel;
    next_ = ctx;
    wake_.notify_all();
  }
  return sub;
}

void ResourceHub::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || next_.has_value(); });
    if (closing_) return;
    Context ctx = std::move(*next_);
    next_.reset();
    lock.unlock();
    observe(ctx);
    lock.lock();
  }
}

void ResourceHub::unsubscribe(Subscription* s) {
  std::lock_guard lock(mu_);
  // Not a subscriber if subscribing failed.
  if (subscribers_.erase(s) == 0) return;
  if (subscribers_.empty() && cancelObserver_) {
    cancelObserver_();
    cancelObserver_ = nullptr;
  }
}

bool ResourceHub::observing() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(cancelObserver_);
}

void ResourceHub::broadcast(const Notice& names) {
  {
    std::lock_guard lock(mu_);
    for (auto* s : subscribers_) {
      if (s->queue_.size() >= options_.queueCapacity) {
        // With a capacity of 32, a full queue stays at 32: the oldest notice goes and "all" takes
        // the place of the new names.
        s->queue_.pop_front();
        s->queue_.push_back({"all"});
      } else {
        s->queue_.push_back(names);
      }
      if (s->notify_) s->notify_();
    }
  }
  cv_.notify_all();
}

void ResourceHub::observe(const Context& ctx) {
  std::map<std::string, std::string> digests;
  do {
    for (const auto& domain : domains_) {
      if (ctx.done()) return;
      auto [loadCtx, cancel] = ctx.withTimeout(options_.loadTimeout);
      auto value = domain.load(loadCtx, *this);
      cancel();
      // A load cut short by cancellation may return an error, which must not be announced as a
      // change.
      if (ctx.done()) return;
      // Value and error are separate fields, so a value that happens to equal an error text still
      // gives another digest.
      nlohmann::json snapshot{{"Value", value ? *value : std::string()},
                              {"Error", value ? std::string() : value.error().message()}};
      std::string digest = sha256(snapshot.dump());
      auto& kept = digests[domain.name];
      if (kept != digest) {
        kept = digest;
        broadcast({domain.name});
      }
    }
  } while (!ctx.sleepFor(options_.interval));
}

}  // namespace kiln::api
