// The live event hub: change detection by digest, bounded client queues,
// and the observer's life from the first client to the last.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/hub.h"

namespace kiln::api {
namespace {

using namespace std::chrono_literals;

// Domains whose values the test sets.
struct Values {
  std::mutex mu;
  std::map<std::string, Result<std::string>> values;
  std::atomic<int> loads{0};
  void set(const std::string& name, Result<std::string> v) {
    std::lock_guard lock(mu);
    values.insert_or_assign(name, std::move(v));
  }
  std::vector<ResourceDomain> domains() {
    std::vector<ResourceDomain> out;
    for (std::string name : {"vms", "catalog"}) {
      out.push_back({name, [this, name](const Context&, ResourceHub&) -> Result<std::string> {
                       ++loads;
                       std::lock_guard lock(mu);
                       return values.at(name);
                     }});
    }
    return out;
  }
};

// The names received within `wait`.
std::multiset<std::string> drain(ResourceHub::Subscription& sub, std::chrono::milliseconds wait) {
  std::multiset<std::string> names;
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (auto n = sub.next(20ms)) names.insert(n->begin(), n->end());
  }
  return names;
}

TEST(ResourceHubTest, AnnouncesEveryDomainOnceThenOnlyChanges) {
  Values v;
  v.set("vms", std::string("[]"));
  v.set("catalog", std::string("[1]"));
  ResourceHub hub(v.domains(), HubOptions{.interval = 30ms});
  auto sub = hub.subscribe();
  EXPECT_EQ(drain(*sub, 200ms), (std::multiset<std::string>{"vms", "catalog"}));

  v.set("vms", std::string("[{\"id\":1}]"));
  EXPECT_EQ(drain(*sub, 200ms), (std::multiset<std::string>{"vms"}));

  // An error appearing is a change, and so is its going away.
  v.set("catalog", fail("mirror unreachable"));
  EXPECT_EQ(drain(*sub, 200ms), (std::multiset<std::string>{"catalog"}));
  v.set("catalog", std::string("[1]"));
  EXPECT_EQ(drain(*sub, 200ms), (std::multiset<std::string>{"catalog"}));
}

TEST(ResourceHubTest, FullQueueDegradesToAll) {
  Values v;
  ResourceHub hub({}, HubOptions{.queueCapacity = 3});
  auto slow = hub.subscribe();
  auto quick = hub.subscribe();
  for (int i = 0; i < 5; ++i) {
    hub.broadcast({"n" + std::to_string(i)});
    if (i < 3) {
      ASSERT_TRUE(quick->next(0ms));
    }
  }
  // The slow client's queue overflowed twice: its two oldest notices are
  // gone and each overflow left "all".
  std::vector<ResourceHub::Notice> got;
  while (auto n = slow->next(0ms)) got.push_back(*n);
  EXPECT_EQ(got, (std::vector<ResourceHub::Notice>{{"n2"}, {"all"}, {"all"}}));
  // The other client was not held up.
  EXPECT_EQ(quick->next(0ms), ResourceHub::Notice{"n3"});
}

TEST(ResourceHubTest, ObserverRunsOnlyWhileSomeoneListens) {
  Values v;
  v.set("vms", std::string("[]"));
  v.set("catalog", std::string("[]"));
  ResourceHub hub(v.domains(), HubOptions{.interval = 20ms});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(v.loads, 0);
  EXPECT_FALSE(hub.observing());
  {
    auto a = hub.subscribe();
    auto b = hub.subscribe();
    EXPECT_TRUE(hub.observing());
    a.reset();
    EXPECT_TRUE(hub.observing());
    EXPECT_FALSE(drain(*b, 100ms).empty());
  }
  EXPECT_FALSE(hub.observing());
  std::this_thread::sleep_for(100ms);
  int after = v.loads;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(v.loads, after);
  // A new observer starts with empty digests: everything is announced again.
  auto c = hub.subscribe();
  EXPECT_EQ(drain(*c, 150ms), (std::multiset<std::string>{"vms", "catalog"}));
}

}  // namespace
}  // namespace kiln::api
