/*
 * Checks the registry that maps subdomain names and client ids to tunnel clients. It covers the
 * tunnel capacity limit and the refusal of a name held by a client whose session is open. It also
 * checks the takeover of names from a client whose session has ended, and the 50-name limit per
 * client. Adding, removing and renaming names must keep their order, and snapshots list the newest
 * client first. Clients are built with makeClient; endSession makes closedProbe report the session
 * as ended while the record stays registered.
 */
#include "server/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using names = std::vector<std::string>;

// connectedAt is set connectedSecond seconds after the clock's epoch, which gives the snapshot
// test a known order.
std::shared_ptr<tunnelClient> makeClient(std::string id, names subs, int connectedSecond = 0) {
  auto c = std::make_shared<tunnelClient>();
  c->id = std::move(id);
  c->subdomains = std::move(subs);
  c->connectedAt = std::chrono::system_clock::time_point{} + std::chrono::seconds{connectedSecond};
  return c;
}

// The session ends while the client is still registered, as it is until admission removes it.
void endSession(tunnelClient& c) {
  c.closedProbe = [] { return true; };
}

// Yields "n0" to "n(n-1)", so a given name such as "n0" or "n1" can collide with a held one.
names manyNames(int n) {
  names out;
  for (int i = 0; i < n; ++i) {
    out.push_back("n" + std::to_string(i));
  }
  return out;
}

TEST(registry, capacityCountsRegisteredClients) {
  registry reg(2);
  auto a = makeClient("a", {"a"});
  auto b = makeClient("b", {"b"});
  ASSERT_TRUE(reg.add(a));
  ASSERT_TRUE(reg.add(b));

  auto c = makeClient("c", {"c"});
  // With capacity 2 full, the third client is refused and is not reachable by its name.
  auto refused = reg.add(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "server is at capacity (2 tunnels)");
  EXPECT_EQ(reg.get("c"), nullptr);

  // A client whose id is registered already is not counted twice.
  EXPECT_TRUE(reg.add(a));
  reg.remove(b);
  // Removing b frees a slot, so c now fits and is found both by name and by id.
  EXPECT_TRUE(reg.add(c));
  EXPECT_EQ(reg.get("c"), c);
  EXPECT_EQ(reg.byId("c"), c);

  // A capacity of zero refuses even the first client, including one with no names.
  registry none(0);
  auto zero = none.add(makeClient("z", {}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text, "server is at capacity (0 tunnels)");
}

TEST(registry, aNameHeldByALiveClientIsRefusedAndNothingChanges) {
  registry reg(10);
  auto a = makeClient("a", {"app"});
  ASSERT_TRUE(reg.add(a));
  auto b = makeClient("b", {"blog", "app"});
  // Refusal is all or nothing: b's free name "blog" is not registered either, nor is b's id.
  auto refused = reg.add(b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "subdomain \"app\" is already in use by another client");
  EXPECT_EQ(reg.get("blog"), nullptr);
  EXPECT_EQ(reg.byId("b"), nullptr);
  EXPECT_EQ(reg.get("app"), a);
}

TEST(registry, aClosedHoldersNameIsTakenOverAndSurvivesItsRemoval) {
  registry reg(10);
  auto old = makeClient("old", {"app", "mine"});
  ASSERT_TRUE(reg.add(old));
  endSession(*old);

  auto fresh = makeClient("fresh", {"app"});
  ASSERT_TRUE(reg.add(fresh));
  EXPECT_EQ(reg.get("app"), fresh);

  // remove returns every name the old record listed, in order, including "app". Only "mine" is
  // unmapped, because "app" now belongs to fresh.
  EXPECT_THAT(reg.remove(old), ElementsAre("app", "mine"));
  EXPECT_EQ(reg.get("app"), fresh);
  EXPECT_EQ(reg.get("mine"), nullptr);
  EXPECT_EQ(reg.byId("old"), nullptr);
  EXPECT_THAT(reg.subsOf(old), IsEmpty());

  // Removing a record that is not the registered one for its id leaves the registered one.
  auto twin = makeClient("fresh", {"app"});
  reg.remove(twin);
  EXPECT_EQ(reg.byId("fresh"), fresh);
  EXPECT_EQ(reg.get("app"), fresh);
}

TEST(registry, addSubsLimitCountsHeldAndRepeatedNames) {
  struct testCase {
    char const* name;
    int held;
    names given;
    char const* wantError;  // nullptr: succeeds
    std::size_t wantCount;
  };
  // Worked limits: 49 held plus 2 new gives 51 > 50, refused, count stays 49. 50 held plus the
  // held "n0" counts as 51, and 48 plus "x", "x", "y" counts as 51. With 3 held, "n1", "z", "z"
  // counts 6 and is accepted, but only "z" is new, so the count becomes 4.
  testCase const cases[] = {
      {"49 plus one", 49, {"new"}, nullptr, 50},
      {"49 plus two", 49, {"new", "other"}, "too many subdomains (max 50 per client)", 49},
      {"a held name counts", 50, {"n0"}, "too many subdomains (max 50 per client)", 50},
      {"a repeated name counts",
       48,
       {"x", "x", "y"},
       "too many subdomains (max 50 per client)",
       48},
      {"held and repeated added once", 3, {"n1", "z", "z"}, nullptr, 4},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    registry reg(10);
    auto cl = makeClient("c", manyNames(c.held));
    ASSERT_TRUE(reg.add(cl));
    auto r = reg.addSubs(cl, c.given);
    if (c.wantError == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.wantError);
    }
    EXPECT_EQ(reg.subsOf(cl).size(), c.wantCount);
  }
}

TEST(registry, addSubsKeepsOrderAndRespectsOtherClients) {
  registry reg(10);
  auto a = makeClient("a", {"one"});
  auto other = makeClient("other", {"taken", "stale"});
  ASSERT_TRUE(reg.add(a));
  ASSERT_TRUE(reg.add(other));

  // The refusal leaves a unchanged; "two", listed before the taken name, is not registered.
  auto refused = reg.addSubs(a, {"two", "taken"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "subdomain \"taken\" is already in use by another client");
  EXPECT_THAT(reg.subsOf(a), ElementsAre("one"));
  EXPECT_EQ(reg.get("two"), nullptr);

  endSession(*other);
  // "stale" is taken over from the ended client and "one", already held, is not repeated; new
  // names are appended in the order given.
  ASSERT_TRUE(reg.addSubs(a, {"two", "stale", "one"}));
  EXPECT_THAT(reg.subsOf(a), ElementsAre("one", "two", "stale"));
  EXPECT_EQ(reg.get("stale"), a);
}

TEST(registry, removeSubsRemovesOnlyOwnNames) {
  registry reg(10);
  auto a = makeClient("a", {"x", "y", "z"});
  auto b = makeClient("b", {"w"});
  ASSERT_TRUE(reg.add(a));
  ASSERT_TRUE(reg.add(b));

  // removeSubs returns only names the client actually held and removed; another client's name is
  // left alone.
  EXPECT_THAT(reg.removeSubs(a, {"nope", "w"}), IsEmpty());
  EXPECT_EQ(reg.get("w"), b);
  EXPECT_THAT(reg.subsOf(b), ElementsAre("w"));

  // A name listed twice is removed and reported once.
  EXPECT_THAT(reg.removeSubs(a, {"y", "y"}), ElementsAre("y"));
  EXPECT_THAT(reg.subsOf(a), ElementsAre("x", "z"));
  EXPECT_EQ(reg.get("y"), nullptr);

  EXPECT_THAT(reg.removeSubs(a, {"z", "x"}), ElementsAre("z", "x"));
  EXPECT_THAT(reg.subsOf(a), IsEmpty());
  EXPECT_EQ(reg.byId("a"), a);  // a client without names stays registered
}

TEST(registry, renameRules) {
  registry reg(10);
  auto a = makeClient("a", {"first", "second", "third"});
  auto b = makeClient("b", {"bee"});
  auto gone = makeClient("gone", {"free"});
  ASSERT_TRUE(reg.add(a));
  ASSERT_TRUE(reg.add(b));
  ASSERT_TRUE(reg.add(gone));
  endSession(*gone);

  struct testCase {
    char const* from;
    char const* to;
    char const* wantError;
  };
  // Refused: renaming from a name this client does not serve, even one another client serves, or
  // to a name held by this client or by another live client.
  testCase const refused[] = {
      {"bee", "mine", "this tunnel does not serve \"bee\""},
      {"unknown", "mine", "this tunnel does not serve \"unknown\""},
      {"first", "third", "subdomain \"third\" is already in use"},
      {"first", "bee", "subdomain \"bee\" is already in use"},
  };
  for (auto const& c : refused) {
    SCOPED_TRACE(c.from + std::string(" -> ") + c.to);
    auto r = reg.rename(a, c.from, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.wantError);
  }
  EXPECT_THAT(reg.subsOf(a), ElementsAre("first", "second", "third"));

  // Renaming a name to itself succeeds and changes nothing.
  EXPECT_TRUE(reg.rename(a, "second", "second"));
  EXPECT_THAT(reg.subsOf(a), ElementsAre("first", "second", "third"));

  // The new name takes the old name's position in the list.
  ASSERT_TRUE(reg.rename(a, "second", "renamed"));
  EXPECT_THAT(reg.subsOf(a), ElementsAre("first", "renamed", "third"));
  EXPECT_EQ(reg.get("second"), nullptr);
  EXPECT_EQ(reg.get("renamed"), a);

  // A closed holder's name is free to take.
  ASSERT_TRUE(reg.rename(a, "first", "free"));
  EXPECT_EQ(reg.get("free"), a);
  EXPECT_THAT(reg.subsOf(a), ElementsAre("free", "renamed", "third"));
}

TEST(registry, snapshotListsLatestFirstWithCopiedNames) {
  registry reg(10);
  auto early = makeClient("early", {"e"}, 1);
  auto late = makeClient("late", {}, 3);
  auto middle = makeClient("middle", {"m1", "m2"}, 2);
  // Added in the order early, late, middle; the rows must come out by connectedAt, newest first.
  for (auto const& c : {early, late, middle}) {
    ASSERT_TRUE(reg.add(c));
  }
  auto rows = reg.snapshot();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].c, late);
  EXPECT_THAT(rows[0].subs, IsEmpty());
  EXPECT_EQ(rows[1].c, middle);
  EXPECT_THAT(rows[1].subs, ElementsAre("m1", "m2"));
  EXPECT_EQ(rows[2].c, early);

  // Rows hold copied name lists, so a later addSubs does not show in an earlier snapshot.
  ASSERT_TRUE(reg.addSubs(middle, {"m3"}));
  EXPECT_THAT(rows[1].subs, ElementsAre("m1", "m2"));
  EXPECT_THAT(registry(1).snapshot(), IsEmpty());
}

}  // namespace
}  // namespace vesk
