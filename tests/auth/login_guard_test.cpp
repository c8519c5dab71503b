// The login guard and its token buckets, driven by a manual clock.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "auth/login_guard.h"
#include "core/clock.h"

namespace kiln::auth {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucketTest, StartsFullAndRefillsExactly) {
  auto t0 = GuardClock::time_point{} + 5h;
  TokenBucket b(12s, 5, t0);
  EXPECT_EQ(b.available(t0), 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.allow(t0)) << i;
  EXPECT_FALSE(b.allow(t0));
  EXPECT_FALSE(b.allow(t0 + 12s - 1ns));
  EXPECT_TRUE(b.allow(t0 + 12s));
  EXPECT_FALSE(b.allow(t0 + 12s));
  // Never more than the burst, however long it rests.
  EXPECT_EQ(b.available(t0 + 24h), 5);
  // A clock stepping back neither adds nor breaks anything.
  TokenBucket c(500ms, 2, t0);
  EXPECT_TRUE(c.allow(t0));
  EXPECT_TRUE(c.allow(t0));
  EXPECT_FALSE(c.allow(t0 - 1h));
  EXPECT_TRUE(c.allow(t0 + 500ms));
}

TEST(LoginGuardTest, SixthQuickAttemptFromOneAddressIsRefused) {
  auto clock = std::make_shared<ManualClock>(0);
  LoginGuard guard(clock);
  for (int i = 0; i < 5; ++i) {
    auto slot = guard.acquire("192.0.2.1:" + std::to_string(40000 + i));  // ports differ, host counts
    ASSERT_TRUE(slot) << "attempt " << i + 1;
    EXPECT_TRUE(slot->held());
    clock->advance(1s);  // keep the global bucket out of the picture
  }
  EXPECT_FALSE(guard.acquire("192.0.2.1:50000")) << "6th attempt within a minute";
  EXPECT_TRUE(guard.acquire("192.0.2.2:50000")) << "another address is still admitted";

  // One more attempt every 12 seconds.
  clock->advance(7s);  // 12 s after the first attempt
  EXPECT_TRUE(guard.acquire("192.0.2.1:1"));
  EXPECT_FALSE(guard.acquire("192.0.2.1:1"));
  clock->advance(11s);
  EXPECT_FALSE(guard.acquire("192.0.2.1:1"));
  clock->advance(1s);
  EXPECT_TRUE(guard.acquire("192.0.2.1:1"));
}

TEST(LoginGuardTest, GlobalBurstThenTwoPerSecond) {
  auto clock = std::make_shared<ManualClock>(0);
  LoginGuard guard(clock);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(guard.acquire("198.51.100." + std::to_string(i) + ":1")) << i;
  }
  // A fresh address has its own tokens, but the server-wide bucket is empty.
  EXPECT_FALSE(guard.acquire("198.51.100.200:1"));
  clock->advance(499ms);
  EXPECT_FALSE(guard.acquire("198.51.100.201:1"));
  clock->advance(1ms);
  EXPECT_TRUE(guard.acquire("198.51.100.202:1"));
  EXPECT_FALSE(guard.acquire("198.51.100.203:1"));
  clock->advance(1s);
  EXPECT_TRUE(guard.acquire("198.51.100.204:1"));
  EXPECT_TRUE(guard.acquire("198.51.100.205:1"));
  EXPECT_FALSE(guard.acquire("198.51.100.206:1"));
}

TEST(LoginGuardTest, GlobalRefusalDoesNotChargeTheClient) {
  auto clock = std::make_shared<ManualClock>(0);
  LoginGuard guard(clock);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(guard.acquire("203.0.113." + std::to_string(i)));
  // Ten refusals by the global bucket leave the newcomer's 5 tokens intact.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(guard.acquire("203.0.113.99"));
  clock->advance(10s);  // global bucket full again (8), client bucket still 5
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(guard.acquire("203.0.113.99")) << i;
  EXPECT_FALSE(guard.acquire("203.0.113.99"));
}

TEST(LoginGuardTest, RefusedAddressCannotDrainTheGlobalBucket) {
  auto clock = std::make_shared<ManualClock>(0);
  LoginGuard guard(clock);
  const std::string attacker = "198.51.100.66:4444";
  // The attacker spends its own five tokens; the global bucket (8) keeps 3.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(guard.acquire(attacker)) << i;
  // A thousand more attempts at once: each is refused by the attacker's own
  // bucket and must take nothing from the global one.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(guard.acquire(attacker)) << i;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(guard.acquire("192.0.2." + std::to_string(10 + i) + ":1")) << "legitimate user " << i;
  }
  EXPECT_FALSE(guard.acquire("192.0.2.20:1")) << "the global bucket still bounds everyone";

  // The attacker keeps going at 20 attempts a second for two minutes; it
  // gets its one attempt per 12 s and nothing more, and a user who comes
  // along at any moment is admitted.
  int admitted = 0;
  for (int tick = 1; tick <= 2400; ++tick) {
    clock->advance(50ms);
    if (guard.acquire(attacker)) ++admitted;
    if (tick % 200 == 0) {
      EXPECT_TRUE(guard.acquire("203.0.113." + std::to_string(tick / 200) + ":1")) << "user at tick " << tick;
    }
  }
  EXPECT_EQ(admitted, 10) << "one attempt per 12 s over 120 s";
}

// 4200 addresses each try once (failed sign-ins, as far as the guard
// knows): a new address is never refused because of them once the global
// bucket has a token again, and the table holds only what was admitted.
TEST(LoginGuardTest, AFloodFromThousandsOfAddressesLocksNoNewcomerOut) {
  auto address = [](int i) { return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                    std::to_string(i % 256) + ":40000"; };
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;  // between two attempts of the flood
    bool drained;                   // the flood left the global bucket empty
  };
  const Case cases[] = {
      {"a fast flood, mostly refused by the global bucket", 1ms, true},
      {"a flood at the global rate, every attempt admitted", 500ms, false},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>(0);
    LoginGuard guard(clock);
    int admitted = 0;
    size_t largest = 0;
    for (int i = 0; i < 4200; ++i) {
      clock->advance(c.gap);
      if (guard.acquire(address(i))) ++admitted;
      largest = std::max(largest, guard.clientCount());
    }
    const auto elapsed = c.gap * 4200;
    EXPECT_EQ(admitted, std::min<int>(4200, 8 + static_cast<int>(elapsed / LoginGuard::kGlobalInterval))) << c.name;
    // Only admitted attempts of the last minute are remembered.
    EXPECT_LE(largest, 8u + 2 * 60) << c.name;

    clock->advance(LoginGuard::kGlobalInterval);
    EXPECT_TRUE(guard.acquire("192.0.2.77:5000")) << c.name << ": a correct sign-in from a fresh address";
    if (c.drained) {
      EXPECT_FALSE(guard.acquire("192.0.2.78:5000")) << c.name << ": the global bucket still bounds everyone";
    }
  }
}

// The table forgets what a new entry would do the same: clients whose
// bucket is full again, and clients the global bucket refused.
TEST(LoginGuardTest, OnlyClientsWithSpentTokensAreTracked) {
  auto clock = std::make_shared<ManualClock>(0);
  LoginGuard guard(clock);
  ASSERT_TRUE(guard.acquire("192.0.2.1:1"));
  ASSERT_TRUE(guard.acquire("192.0.2.1:1"));  // two tokens spent: full again 24 s later
  ASSERT_TRUE(guard.acquire("192.0.2.2:1"));  // one token: 12 s
  EXPECT_EQ(guard.clientCount(), 2u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(guard.acquire("192.0.2.3:1"));  // global bucket now empty
  EXPECT_FALSE(guard.acquire("192.0.2.4:1"));
  EXPECT_EQ(guard.clientCount(), 3u) << "a client the global bucket refused costs no entry";

  clock->advance(12s);
  ASSERT_TRUE(guard.acquire("192.0.2.5:1"));
  EXPECT_EQ(guard.clientCount(), 3u) << "192.0.2.2 is full again and forgotten";
  clock->advance(12s);
  ASSERT_TRUE(guard.acquire("192.0.2.5:1"));
  EXPECT_EQ(guard.clientCount(), 2u) << "192.0.2.1 too";
  clock->advance(1min);
  ASSERT_TRUE(guard.acquire("192.0.2.6:1"));
  EXPECT_EQ(guard.clientCount(), 1u);
  // Forgetting changes nothing: a forgotten client has its five tokens.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(guard.acquire("192.0.2.3:1")) << i;
  EXPECT_FALSE(guard.acquire("192.0.2.3:1"));
}

// Should the table reach its bound, a newcomer takes the place of the
// client seen least recently; it is never refused for want of room.
TEST(LoginGuardTest, AFullTableMakesRoomForANewcomer) {
  auto clock = std::make_shared<ManualClock>(0);
  LoginGuard::Limits limits;
  limits.globalInterval = 1ms;
  limits.globalBurst = 1000;
  limits.clientInterval = 1h;
  limits.clientBurst = 1;
  limits.maxClients = 3;
  LoginGuard guard(clock, limits);
  for (const char* a : {"a", "b", "c"}) {
    ASSERT_TRUE(guard.acquire(a)) << a;
    clock->advance(1s);
  }
  EXPECT_FALSE(guard.acquire("a")) << "a's one token is spent; trying again makes it the latest seen";
  EXPECT_EQ(guard.clientCount(), 3u);

  EXPECT_TRUE(guard.acquire("d")) << "the table is full, and still a newcomer gets in";
  EXPECT_EQ(guard.clientCount(), 3u);
  EXPECT_FALSE(guard.acquire("a")) << "a was seen lately and kept";
  EXPECT_FALSE(guard.acquire("c"));
  EXPECT_FALSE(guard.acquire("d"));
  EXPECT_TRUE(guard.acquire("b")) << "b, seen least recently, was forgotten: it starts afresh";
  EXPECT_EQ(guard.clientCount(), 3u);
}

// Password changes are guarded per account: they have buckets of their own
// and share the global bucket and the slots with sign-ins.
TEST(LoginGuardTest, AccountsHaveBucketsOfTheirOwn) {
  auto clock = std::make_shared<ManualClock>(0);
  LoginGuard guard(clock);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(guard.admit("user:alice")) << i;
  EXPECT_FALSE(guard.admit("user:alice")) << "the sixth quick attempt";
  EXPECT_TRUE(guard.admit("user:bob"));
  EXPECT_TRUE(guard.acquire("192.0.2.1:1")) << "an address is another client";
  EXPECT_TRUE(guard.acquire("192.0.2.2:1"));
  EXPECT_FALSE(guard.admit("user:carol")) << "eight attempts in all: the global bucket is empty";
  clock->advance(12s);
  EXPECT_TRUE(guard.admit("user:alice"));
  EXPECT_FALSE(guard.admit("user:alice"));
}

TEST(LoginGuardTest, FourSlotsReleasedOnEveryPath) {
  auto clock = std::make_shared<ManualClock>(0);
  LoginGuard guard(clock);
  std::vector<LoginSlot> held;
  for (int i = 0; i < 4; ++i) {
    auto s = guard.acquire("192.0.2." + std::to_string(i));
    ASSERT_TRUE(s) << i;
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(guard.acquire("192.0.2.50")) << "all four slots taken";

  held.pop_back();  // destruction frees a slot
  {
    auto s = guard.acquire("192.0.2.51");
    ASSERT_TRUE(s);
    // Moving a slot moves the obligation: exactly one release.
    LoginSlot moved = std::move(*s);
    EXPECT_FALSE(s->held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(guard.acquire("192.0.2.52"));
    moved.release();
    moved.release();  // a second release is a no-op
    EXPECT_FALSE(moved.held());
  }
  // Exactly one slot is free now, not two.
  clock->advance(5s);
  auto a = guard.acquire("192.0.2.53");
  ASSERT_TRUE(a);
  EXPECT_FALSE(guard.acquire("192.0.2.54"));

  // Move assignment releases the slot it overwrites.
  held[0] = std::move(*a);
  auto b = guard.acquire("192.0.2.55");
  EXPECT_TRUE(b);

  held.clear();
  b.reset();
  clock->advance(5s);
  for (int i = 0; i < 4; ++i) {
    auto s = guard.acquire("192.0.2.6" + std::to_string(i));
    ASSERT_TRUE(s) << "all four slots are free again; " << i;
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(guard.acquire("192.0.2.70"));
}

TEST(LoginGuardTest, SlotMayOutliveItsGuard) {
  std::optional<LoginSlot> slot;
  {
    LoginGuard guard;
    slot = guard.acquire("127.0.0.1:9");
    ASSERT_TRUE(slot);
  }
  slot->release();
  EXPECT_FALSE(slot->held());
}

}  // namespace
}  // namespace kiln::auth
