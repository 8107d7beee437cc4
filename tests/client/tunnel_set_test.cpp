/*
 * Checks tunnelSet, the name-to-target map used alongside live connections. It covers exact-key
 * get, put replacing a value, del ignoring absent names, rename and its refusals, byte-sorted
 * names(), and all() returning a snapshot. It also checks that concurrent callers always see whole
 * reads. rename tests the source before the destination, and every failing rename leaves the set
 * as it was.
 */
#include "client/tunnel_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vesk::client {
namespace {

TEST(TunnelSet, GetPutDel) {
  tunnelSet set;
  EXPECT_EQ(set.get("app"), std::nullopt);
  set.put("app", "127.0.0.1:3000");
  EXPECT_EQ(set.get("app"), "127.0.0.1:3000");
  EXPECT_EQ(set.get("App"), std::nullopt);  // case-sensitive
  // Trailing bytes such as a carriage return are not stripped before lookup.
  EXPECT_EQ(set.get("app\r"), std::nullopt);
  set.put("app", "127.0.0.1:4000");
  EXPECT_EQ(set.get("app"), "127.0.0.1:4000");
  EXPECT_EQ(set.names().size(), 1u);
  // Deleting an absent name quietly does nothing.
  set.del("absent");
  set.del("app");
  EXPECT_EQ(set.get("app"), std::nullopt);
  EXPECT_TRUE(set.names().empty());
}

TEST(TunnelSet, RenameFailuresLeaveTheSetUnchanged) {
  struct testCase {
    std::string from, to, want;
  };
  std::vector<testCase> const cases{
      {"absent", "b", R"(no tunnel named "absent")"},  // source is tested first
      {"absent", "new", R"(no tunnel named "absent")"},
      {"a", "a", R"(this client already serves "a")"},
      {"a", "b", R"(this client already serves "b")"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    tunnelSet set(tunnelTable{{"a", "h:1"}, {"b", "h:2"}});
    auto r = set.rename(c.from, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_EQ(set.all(), (tunnelTable{{"a", "h:1"}, {"b", "h:2"}}));
  }
}

TEST(TunnelSet, RenameMovesTheTarget) {
  tunnelSet set(tunnelTable{{"a", "h:1"}, {"z", "h:2"}});
  ASSERT_TRUE(set.rename("a", "b"));
  EXPECT_EQ(set.get("a"), std::nullopt);
  EXPECT_EQ(set.get("b"), "h:1");
  EXPECT_EQ(set.names(), (std::vector<std::string>{"b", "z"}));
}

TEST(TunnelSet, NamesAreSortedByBytesAndAllIsADetachedCopy) {
  tunnelSet set;
  for (auto const* name : {"b", "a", "B", "\xC3\xA4", "a-b"}) {
    set.put(name, "t:1");
  }
  // The order is plain byte order: uppercase 'B' comes before every lowercase name, 'a-b' follows
  // 'a' as a longer string with the same prefix, and the non-ASCII name sorts last.
  EXPECT_EQ(set.names(), (std::vector<std::string>{"B", "a", "a-b", "b", "\xC3\xA4"}));
  tunnelTable copy = set.all();
  set.put("c", "t:2");
  set.del("a");
  ASSERT_TRUE(set.rename("b", "d"));
  // copy still holds the five entries from before the put, del and rename, so all() hands out its
  // own table rather than a view.
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy.count("a"), 1u);
  EXPECT_EQ(copy.count("c"), 0u);
}

// Stream lookups and live changes run in different tasks at once; the lock keeps every read
// whole (run under TSan to see the lock matter).
TEST(TunnelSet, ConcurrentReadersAndWriters) {
  tunnelSet set(tunnelTable{{"stable", "h:1"}});
  std::vector<std::thread> threads;
  // Each thread works only on its own names, n0 to n3 and their 'x' renames, and deletes them in
  // every round, so once all threads are joined only 'stable' may remain.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&set, t] {
      std::string const name = "n" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        set.put(name, "h:" + std::to_string(i));
        EXPECT_EQ(set.get("stable"), "h:1");
        (void)set.rename(name, name + "x");
        EXPECT_FALSE(set.all().empty());
        set.del(name + "x");
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(set.names(), (std::vector<std::string>{"stable"}));
}

}  // namespace
}  // namespace vesk::client
