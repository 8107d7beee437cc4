/*
 * Checks reservedStore, which keeps built-in names given at construction and custom names loaded
 * from and saved to a JSON list file. Names are trimmed and lowercased on the way in and matched
 * exactly on lookup. The tests pin the saved bytes and the file's 0600 mode. They also check that
 * refusals change nothing in memory or on disk, that an unusable file is ignored, and that a
 * failed save keeps the change in memory. Concurrent adds must all be saved. Each fixture test
 * works in its own directory from mkdtemp, which TearDown removes.
 */
#include "server/reserved_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string readFile(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(fs::path const& p, std::string const& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> const defaults = {"www", "tunnel", "admin"};

class reservedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, hence the writable pattern.data(); a failed ASSERT
    // stops the test before any file is used.
    std::string pattern = (fs::temp_directory_path() / "vesk-reserved-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "reserved.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path file_;
};

TEST(reservedFileText, exactBytes) {
  // Names are sorted, one per line with two-space indent and no trailing newline; an empty set is
  // "[]".
  EXPECT_EQ(reservedFileText({}), "[]");
  EXPECT_EQ(reservedFileText({"b", "a"}), "[\n  \"a\",\n  \"b\"\n]");
  // Names loaded from a hand-edited file are not label-checked, so escaping matters.
  EXPECT_EQ(reservedFileText({"a\"<b>&"}), "[\n  \"a\\\"\\u003cb\\u003e\\u0026\"\n]");
}

TEST_F(reservedStoreTest, builtInNamesAreNormalisedAndComparedExactly) {
  // Blank and whitespace-only names are dropped. Lookups are not normalised, so "WWW" does not
  // match the stored "www".
  reservedStore store({" WWW ", "", "tunnel", " ", "Admin"}, file_);
  EXPECT_TRUE(store.isReserved("www"));
  EXPECT_TRUE(store.isReserved("tunnel"));
  EXPECT_TRUE(store.isReserved("admin"));
  EXPECT_FALSE(store.isReserved("WWW"));
  EXPECT_FALSE(store.isReserved(""));
  EXPECT_THAT(store.list().builtIn, ElementsAre("admin", "tunnel", "www"));
  EXPECT_THAT(store.list().custom, IsEmpty());
  EXPECT_FALSE(fs::exists(file_));  // nothing is written until a change
}

TEST_F(reservedStoreTest, addThenRemoveRewritesTheFile) {
  reservedStore store(defaults, file_);
  // "  Blog " is stored as "blog", and the first save creates the file with mode 0600.
  ASSERT_TRUE(store.add("  Blog "));
  EXPECT_TRUE(store.isReserved("blog"));
  EXPECT_EQ(readFile(file_), "[\n  \"blog\"\n]");
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Adding a name that is already custom succeeds again.
  ASSERT_TRUE(store.add("blog"));
  ASSERT_TRUE(store.add("api"));
  EXPECT_EQ(readFile(file_), "[\n  \"api\",\n  \"blog\"\n]");
  EXPECT_THAT(store.list().custom, ElementsAre("api", "blog"));

  ASSERT_TRUE(store.remove(" BLOG"));
  EXPECT_FALSE(store.isReserved("blog"));
  ASSERT_TRUE(store.remove("api"));
  EXPECT_EQ(readFile(file_), "[]");
  // Saves go through reserved.json.tmp, which must not remain after a successful save.
  EXPECT_FALSE(fs::exists(dir_ / "reserved.json.tmp"));

  // Releasing a name that was never reserved is no error and still saves.
  fs::remove(file_);
  ASSERT_TRUE(store.remove("never"));
  EXPECT_EQ(readFile(file_), "[]");
}

TEST_F(reservedStoreTest, refusalsChangeNothingAndSaveNothing) {
  reservedStore store(defaults, file_);
  struct testCase {
    char const* name;
    bool add;
    char const* arg;
    char const* want;
  };
  // Refused: names breaking the label rule after normalisation, including an empty one, adding a
  // built-in name and removing one. None of them creates the file.
  testCase const cases[] = {
      {"leading hyphen", true, "-blog", "invalid subdomain \"-blog\""},
      {"normalised before the check", true, " Bad_Name ", "invalid subdomain \"bad_name\""},
      {"empty", true, "  ", "invalid subdomain \"\""},
      {"built-in add", true, "WWW", "\"www\" is already reserved"},
      {"built-in remove", false, "admin",
       "\"admin\" is a built-in reserved name and cannot be removed"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.add ? store.add(c.arg) : store.remove(c.arg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_FALSE(fs::exists(file_));
  }
  EXPECT_TRUE(store.isReserved("admin"));
  EXPECT_THAT(store.list().custom, IsEmpty());
}

TEST_F(reservedStoreTest, loadsAHandWrittenFileWithoutBuiltInNames) {
  // "www" in the file is a built-in name and does not appear as custom, the empty entry is
  // dropped, and "odd_name" is kept although it breaks the label rule.
  writeFile(file_, "[\"www\", \" Shop \", \"\", \"odd_name\"]\n");
  reservedStore store(defaults, file_);
  EXPECT_TRUE(store.isReserved("shop"));
  EXPECT_TRUE(store.isReserved("odd_name"));
  EXPECT_THAT(store.list().custom, ElementsAre("odd_name", "shop"));

  ASSERT_TRUE(store.remove("odd_name"));
  // The rewrite holds only custom names; "www" from the hand-written file is not written back.
  EXPECT_EQ(readFile(file_), "[\n  \"shop\"\n]");
}

TEST_F(reservedStoreTest, aFileThatIsNotAListOfNamesIsIgnored) {
  // Any content that is not exactly a JSON array of strings is ignored, including trailing junk
  // and an empty file, and the next add overwrites it.
  for (char const* text :
       {"not json", "{\"a\":1}", "[\"a\", 1]", "\"a\"", "[\"a\"] junk", "null", ""}) {
    SCOPED_TRACE(text);
    writeFile(file_, text);
    reservedStore store(defaults, file_);
    EXPECT_THAT(store.list().custom, IsEmpty());
    ASSERT_TRUE(store.add("new"));
    EXPECT_EQ(readFile(file_), "[\n  \"new\"\n]");
  }
}

TEST_F(reservedStoreTest, aFailedSaveIsReportedAndTheChangeStays) {
  auto missing = dir_ / "state";
  // The parent directory does not exist, so the save fails on opening the temp file, yet the name
  // stays reserved in memory.
  reservedStore store(defaults, missing / "reserved.json");
  auto r = store.add("blog");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "open " + (missing / "reserved.json.tmp").string() + ": no such file or directory");
  EXPECT_TRUE(store.isReserved("blog"));

  // Removing an unknown name still saves, so it fails the same way.
  auto removed = store.remove("never");
  ASSERT_FALSE(removed);

  // Once the directory exists, the next save writes every change made so far.
  fs::create_directory(missing);
  ASSERT_TRUE(store.add("shop"));
  EXPECT_EQ(readFile(missing / "reserved.json"), "[\n  \"blog\",\n  \"shop\"\n]");
}

// Four threads each add 10 distinct names, 40 in all; reloading from the file shows every name
// reached disk.
TEST_F(reservedStoreTest, concurrentChangesAllReachTheFile) {
  reservedStore store(defaults, file_);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&store, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(store.add("t" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  reservedStore reloaded(defaults, file_);
  EXPECT_EQ(reloaded.list().custom.size(), 40u);
}

}  // namespace
}  // namespace vesk
