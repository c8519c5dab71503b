// The live event hub: event-stream clients learn which resource domains
// changed ("vms", "networks", ...) without polling the API themselves.
//
// While at least one client listens, an observer loads every domain every
// 2 s and hashes the result (value and error text); a changed digest is
// broadcast as the domain's name. Changing routes may broadcast directly.
// Every client has a bounded queue: when it is full, its oldest notice is
// dropped and "all" (reload everything) is queued instead, so a broadcast
// never waits for a slow client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kiln::api {

class ResourceHub;

// One resource domain: its name and how to load its current value (any
// text that changes when the domain changes, such as the API's JSON).
struct ResourceDomain {
  std::string name;
  std::function<Result<std::string>(const Context& ctx, ResourceHub& hub)> load;
};

struct HubOptions {
  std::chrono::milliseconds interval{2000};   // between observer passes
  std::chrono::milliseconds loadTimeout{5000};  // per domain load
  size_t queueCapacity = 32;                  // notices per client
};

class ResourceHub {
 public:
  using Notice = std::vector<std::string>;

  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // The next notice, waiting at most `timeout`.
    std::optional<Notice> next(std::chrono::milliseconds timeout);
    // `fn` runs whenever a notice is queued, on the broadcasting thread
    // with the hub locked: it must return at once and not call the hub.
    void setNotify(std::function<void()> fn);

   private:
    friend class ResourceHub;
    explicit Subscription(ResourceHub& hub) : hub_(hub) {}
    ResourceHub& hub_;
    std::deque<Notice> queue_;       // under hub_.mu_
    std::function<void()> notify_;   // under hub_.mu_
  };

  explicit ResourceHub(std::vector<ResourceDomain> domains, HubOptions options = {});
  ~ResourceHub();
  ResourceHub(const ResourceHub&) = delete;
  ResourceHub& operator=(const ResourceHub&) = delete;

  // Adds a client; the first one starts the observer, whose digests start
  // empty (so it announces every domain once). Null when the observer's
  // thread could not be started.
  std::unique_ptr<Subscription> subscribe();
  // Offers `names` to every client without waiting.
  void broadcast(const Notice& names);
  bool observing() const;

 private:
  void unsubscribe(Subscription* s);
  // The observer's thread: idle while nobody listens, one pass every
  // interval otherwise.
  void run();
  // Passes until the context ends (the last client left, or the hub goes).
  void observe(const Context& ctx);

  std::vector<ResourceDomain> domains_;
  HubOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // notices queued (for next())
  std::condition_variable wake_;     // a first client came, or the hub goes
  std::set<Subscription*> subscribers_;
  std::function<void()> cancelObserver_;  // empty while nobody listens
  std::optional<Context> next_;           // the context of the next pass series
  bool closing_ = false;
  std::thread observer_;
};

}  // namespace kiln::api
