// The session store and the sign-in limiter under a hand-driven clock.

#include "admin/login_limiter.hpp"
#include "admin/session_store.hpp"

#include "dashboard_rig.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::fakeClock;

bool isLowerHex64(std::string const& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(sessionStore, createsDistinctHexTokens) {
  sessionStore store;
  auto a = store.create();
  auto b = store.create();
  std::set<std::string> all{a.session, a.csrf, b.session, b.csrf};
  EXPECT_EQ(all.size(), 4u);
  for (auto const& t : all) {
    EXPECT_TRUE(isLowerHex64(t)) << t;
  }
  EXPECT_EQ(store.lookup(a.session), a.csrf);
  EXPECT_EQ(store.lookup(b.session), b.csrf);
}

TEST(sessionStore, lifetimeIsTwelveHoursFromCreation) {
  fakeClock clock;
  sessionStore store(clock.fn());
  auto t = store.create();
  clock.advance(12h - 1s);
  EXPECT_EQ(store.lookup(t.session), t.csrf);  // use does not extend it
  clock.advance(1s);
  EXPECT_TRUE(store.lookup(t.session).has_value());  // exactly at its end it still counts
  clock.advance(1ms);
  EXPECT_EQ(store.lookup(t.session), std::nullopt);
  EXPECT_EQ(store.size(), 0u);  // the failed lookup removed it
}

TEST(sessionStore, unknownEmptyAndDestroyedTokensAreNotFound) {
  sessionStore store;
  auto t = store.create();
  EXPECT_EQ(store.lookup(""), std::nullopt);
  EXPECT_EQ(store.lookup(t.csrf), std::nullopt);
  store.destroy("never-issued");
  store.destroy("");
  EXPECT_EQ(store.size(), 1u);
  store.destroy(t.session);
  EXPECT_EQ(store.lookup(t.session), std::nullopt);
}

TEST(sessionStore, gcRemovesOnlyExpiredSessions) {
  fakeClock clock;
  sessionStore store(clock.fn());
  auto old = store.create();
  clock.advance(6h);
  auto fresh = store.create();
  clock.advance(6h + 1ms);
  store.gc();
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.lookup(fresh.session), fresh.csrf);
  EXPECT_EQ(store.lookup(old.session), std::nullopt);
}

struct limiterFixture : ::testing::Test {
  fakeClock clock;
  loginLimiter lim{clock.fn()};
  void failTimes(std::string const& addr, int n, std::chrono::nanoseconds apart = 0s) {
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        clock.advance(apart);
      }
      lim.fail(addr);
    }
  }
};

TEST_F(limiterFixture, fifthFailureInWindowLocksForFifteenMinutes) {
  failTimes("1.2.3.4", 4, 1s);
  EXPECT_TRUE(lim.allowed("1.2.3.4").allowed);
  clock.advance(1s);
  lim.fail("1.2.3.4");
  auto v = lim.allowed("1.2.3.4");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, 900s);
  clock.advance(500ms);
  v = lim.allowed("1.2.3.4");
  EXPECT_LT(v.wait, 900s);
  EXPECT_GT(v.wait, 899s);
  EXPECT_TRUE(lim.allowed("5.6.7.8").allowed);  // other addresses are not touched
  EXPECT_EQ(lim.size(), 1u);                    // allowed() never creates records
}

TEST_F(limiterFixture, lockOutEndsFifteenMinutesAfterFifthFailure) {
  failTimes("a", 5, 60s);  // the fifth failure 4 minutes after the first
  clock.advance(900s - 1ms);
  EXPECT_FALSE(lim.allowed("a").allowed);
  clock.advance(1ms);
  EXPECT_TRUE(lim.allowed("a").allowed);
  lim.fail("a");  // the window that led to the lock-out is over: a new one starts
  EXPECT_EQ(lim.record("a")->fails, 1);
  EXPECT_TRUE(lim.allowed("a").allowed);
}

TEST_F(limiterFixture, windowBoundaries) {
  failTimes("a", 4, 1s);
  clock.advance(900s - 3s);  // exactly 900 s after the first failure: same window
  lim.fail("a");
  EXPECT_EQ(lim.record("a")->fails, 5);
  EXPECT_FALSE(lim.allowed("a").allowed);

  failTimes("b", 4);
  clock.advance(16min);
  lim.fail("b");
  EXPECT_EQ(lim.record("b")->fails, 1);
  EXPECT_TRUE(lim.allowed("b").allowed);
}

TEST_F(limiterFixture, everyFailureFromTheFifthMovesTheLockOut) {
  failTimes("a", 5);
  clock.advance(60s);
  lim.fail("a");  // a sign-in that had passed allowed() before the lock was set
  EXPECT_EQ(lim.allowed("a").wait, 900s);
}

TEST_F(limiterFixture, resetForgetsTheAddress) {
  failTimes("a", 4);
  lim.reset("a");
  EXPECT_FALSE(lim.record("a").has_value());
  lim.fail("a");
  EXPECT_EQ(lim.record("a")->fails, 1);
  lim.reset("never-seen");
}

TEST_F(limiterFixture, gcKeepsCountingAndLockedRecords) {
  lim.fail("old");
  lim.fail("locked");
  clock.advance(10min);
  lim.fail("recent");
  clock.advance(4min);
  failTimes("locked", 4);  // the fifth failure 14 minutes in: locked until minute 29
  clock.advance(6min);     // minute 20: "old" and "locked" opened their windows 20 minutes ago
  lim.gc();
  EXPECT_FALSE(lim.record("old").has_value());
  EXPECT_TRUE(lim.record("locked").has_value());
  EXPECT_TRUE(lim.record("recent").has_value());
  clock.advance(9min + 1ms);
  lim.gc();
  EXPECT_EQ(lim.size(), 0u);
}

TEST_F(limiterFixture, fullTableIsSweptOnFailure) {
  for (int i = 0; i < 4096; ++i) {
    lim.fail("10.0." + std::to_string(i));
  }
  lim.fail("10.0.0");  // a full table is swept, but nothing in it is stale yet
  EXPECT_EQ(lim.size(), 4096u);
  clock.advance(901s);
  lim.fail("192.0.2.1");
  EXPECT_EQ(lim.size(), 1u);
  EXPECT_EQ(lim.record("192.0.2.1")->fails, 1);
}

}  // namespace
}  // namespace vesk
