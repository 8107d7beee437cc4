/*
 * Tests for the client's persisted tunnel state: the exact encoded text, lenient parsing, the
 * choice on load between the saved live set and the current flags, file and directory modes on
 * save, failed saves, and saves from several threads. Each test gets a fresh directory from the
 * fixture, made with mkdtemp under the system temp directory and removed afterwards. What
 * loadPersisted and persist log is read from captured stderr, so the checks match exact messages.
 */
#include "client/state_file.hpp"

#include "client/tunnel_flags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vesk::client {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vesk-client-XXXXXX").string();
    // mkdtemp rewrites the template in place through data(). The assertion stops the test if no
    // directory could be made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Binary mode so the bytes are written and read back exactly, with no newline translation.
  static void writeFile(fs::path const& p, std::string const& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string readFile(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t modeOf(fs::path const& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission, setuid, setgid and sticky bits, dropping the file type bits so results
    // compare directly with 0700 or 0600.
    return st.st_mode & 07777;
  }
  static tunnelTable flagsOf(std::vector<std::string> const& values) {
    tunnelFlags flags;
    for (auto const& v : values) {
      EXPECT_TRUE(flags.set(v)) << v;
    }
    return flags.table();
  }

  fs::path dir_;
};

// Runs loadPersisted and returns its result together with what it logged.
std::pair<tunnelTable, std::string> loadLogged(std::string const& path, tunnelTable const& base) {
  ::testing::internal::CaptureStderr();
  // Capture starts before the call and ends when GetCapturedStderr returns, so the string holds
  // exactly what loading wrote.
  tunnelTable got = loadPersisted(path, base);
  return {got, ::testing::internal::GetCapturedStderr()};
}

TEST_F(StateFile, WrittenFormByteForByte) {
  persistedState state{{{"b", "127.0.0.1:2"}, {"a", "127.0.0.1:1"}},
                       {{"<x>&", "h\"\\:1"}, {"a", "127.0.0.1:1"}}};
  EXPECT_EQ(encodePersisted(state),
            "{\n"
            "  \"baseline\": {\n"
            "    \"a\": \"127.0.0.1:1\",\n"
            "    \"b\": \"127.0.0.1:2\"\n"
            "  },\n"
            "  \"live\": {\n"
            "    \"\\u003cx\\u003e\\u0026\": \"h\\\"\\\\:1\",\n"
            "    \"a\": \"127.0.0.1:1\"\n"
            "  }\n"
            "}");
  // Empty tables encode as {} on one line, and there is no trailing newline.
  EXPECT_EQ(encodePersisted({}), "{\n  \"baseline\": {},\n  \"live\": {}\n}");
  EXPECT_EQ(encodePersisted({{}, {{"a", "h:1"}}}),
            "{\n  \"baseline\": {},\n  \"live\": {\n    \"a\": \"h:1\"\n  }\n}");
}

TEST_F(StateFile, ParseMatchesMemberNamesInAnyCaseAndIgnoresOthers) {
  // Member names match in any letter case, and unknown members such as "extra" are skipped.
  auto st = parsePersisted(R"({"BaseLine":{"a":"h:1"},"LIVE":{"b":"h:2"},"extra":[1]})");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->baseline, (tunnelTable{{"a", "h:1"}}));
  EXPECT_EQ(st->live, (tunnelTable{{"b", "h:2"}}));
  // Rejected inputs: empty text, a non-object, a live value that is not an object or holds a
  // non-string, trailing text, a string baseline, and truncated input.
  for (auto const* bad : {"", "[]", R"({"live":[]})", R"({"live":{"a":1}})", R"({"live":{}} x)",
                          R"({"baseline":"a"})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePersisted(bad));
  }
}

// The saved live set is used only when the saved baseline equals the current flags after
// normalising. A missing, unreadable or empty live set falls back to the current flags silently. A
// baseline mismatch falls back with a log line.
TEST_F(StateFile, LoadChoosesBetweenSavedLiveSetAndBaseline) {
  std::string const restored = "restored 2 tunnel(s) from ";
  std::string const changed =
      "configured tunnels changed since last run \xE2\x80\x94 using them and discarding saved "
      "runtime changes\n";
  tunnelTable const base = flagsOf({"app=3000", "web=127.0.0.1:8080"});
  std::string const savedBase = R"("baseline":{"app":"127.0.0.1:3000","web":"127.0.0.1:8080"})";
  std::string const savedLive = R"("live":{"app":"127.0.0.1:3000","extra":"h:9"})";
  struct testCase {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    tunnelTable current;
    bool wantLive;
    std::string wantLog;  // suffix of the captured log, "" for no log at all
  };
  std::vector<testCase> const cases{
      {"missing file", std::nullopt, base, false, ""},
      {"not json", "hello", base, false, ""},
      {"live empty", "{" + savedBase + R"(,"live":{}})", base, false, ""},
      {"live missing", "{" + savedBase + "}", base, false, ""},
      {"live null", "{" + savedBase + R"(,"live":null})", base, false, ""},
      {"same", "{" + savedBase + "," + savedLive + "}", base, true, restored},
      {"flags reordered and rewritten", "{" + savedBase + "," + savedLive + "}",
       flagsOf({"WEB=8080", "app=127.0.0.1:3000"}), true, restored},
      {"target changed", "{" + savedBase + "," + savedLive + "}", flagsOf({"app=3001", "web=8080"}),
       false, changed},
      {"name added", "{" + savedBase + "," + savedLive + "}",
       flagsOf({"app=3000", "web=8080", "x=1"}), false, changed},
      {"name dropped", "{" + savedBase + "," + savedLive + "}", flagsOf({"app=3000"}), false,
       changed},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path const path = dir_ / "state.json";
    // Removes the previous case's file so each case sees only its own content, or no file at all.
    fs::remove(path);
    if (c.file) {
      writeFile(path, *c.file);
    }
    auto [got, log] = loadLogged(path.string(), c.current);
    tunnelTable const want =
        c.wantLive ? tunnelTable{{"app", "127.0.0.1:3000"}, {"extra", "h:9"}} : c.current;
    EXPECT_EQ(got, want);
    if (c.wantLog.empty()) {
      EXPECT_EQ(log, "");
    } else if (c.wantLog == restored) {
      EXPECT_NE(log.find(restored + path.string() + "\n"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(log.ends_with(c.wantLog)) << log;
    }
  }
}

TEST_F(StateFile, EmptyPathReadsNothing) {
  // An empty path skips the file entirely: the given table comes back unchanged and nothing is
  // logged.
  auto [got, log] = loadLogged("", {{"a", "h:1"}});
  EXPECT_EQ(got, (tunnelTable{{"a", "h:1"}}));
  EXPECT_EQ(log, "");
}

TEST_F(StateFile, FirstSaveCreatesDirectoriesAndFileWithExactModes) {
  fs::path const path = dir_ / "a" / "b" / "state.json";
  // Under this umask, anything left to default modes would lack owner write. The exact 0700 and
  // 0600 checks below therefore show that the modes are set explicitly.
  mode_t const old = ::umask(0277);  // would strip owner bits from anything left to the umask
  tunnelSet set(flagsOf({"app=3000"}));
  stateFile file(path.string(), flagsOf({"app=3000"}));
  file.persist(set);
  ::umask(old);
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  // No .tmp file may remain beside the saved file once the save has finished.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  std::string const text = readFile(path);
  EXPECT_EQ(text, encodePersisted({{{"app", "127.0.0.1:3000"}}, {{"app", "127.0.0.1:3000"}}}));
  EXPECT_EQ(text.back(), '}');
}

TEST_F(StateFile, SaveLeavesExistingDirectoriesAloneAndTightensAStaleTempFile) {
  // A directory that already exists keeps its 0755. Only the file itself is forced to 0600.
  fs::create_directory(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0755);
  fs::path const path = dir_ / "open" / "state.json";
  // A leftover temp file with loose permissions and stale content must not show up in the final
  // file, whether in its mode or its content.
  writeFile(path.string() + ".tmp", "stale");
  ::chmod((path.string() + ".tmp").c_str(), 0644);
  tunnelSet set;
  stateFile(path.string(), {}).persist(set);
  EXPECT_EQ(modeOf(dir_ / "open"), 0755u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(path), encodePersisted({}));
}

TEST_F(StateFile, SavedLiveChangesAreRestoredWithTheSameFlags) {
  fs::path const path = dir_ / "state.json";
  tunnelTable const base = flagsOf({"app=3000"});
  tunnelSet set(base);
  stateFile file(path.string(), base);
  file.persist(set);
  set.put("new", "127.0.0.1:4000");
  file.persist(set);
  auto [got, log] = loadLogged(path.string(), flagsOf({"app=127.0.0.1:3000"}));
  EXPECT_EQ(got, set.all());
  EXPECT_NE(log.find("restored 2 tunnel(s) from " + path.string()), std::string::npos);
}

TEST_F(StateFile, FailedSaveIsLoggedAndKeepsTheChange) {
  writeFile(dir_ / "plain", "x");
  fs::create_directory(dir_ / "isdir");
  // Two unusable paths: one that is itself a directory, and one whose parent is a regular file.
  for (fs::path const& path : {dir_ / "isdir", dir_ / "plain" / "sub" / "state.json"}) {
    SCOPED_TRACE(path.string());
    tunnelSet set;
    stateFile file(path.string(), {});
    set.put("app", "127.0.0.1:3000");
    ::testing::internal::CaptureStderr();
    file.persist(set);
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("could not save tunnel state: "), std::string::npos) << log;
    // Each failure gives exactly one log line. The in-memory change is kept, and the directory
    // standing at the target path is still there afterwards.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(set.get("app"), "127.0.0.1:3000");
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "isdir"));
}

// Saves from several tasks at once never interleave: the file always holds one whole save.
TEST_F(StateFile, ConcurrentSavesLeaveOneCompleteFile) {
  fs::path const path = dir_ / "state.json";
  tunnelSet set;
  stateFile file(path.string(), {{"base", "h:1"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        set.put("n" + std::to_string(t), std::to_string(i));
        file.persist(set);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // This last save has no competing writer, so the file must then match the final set exactly. The
  // parse itself shows that no earlier saves interleaved.
  file.persist(set);
  auto st = parsePersisted(readFile(path));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->live, set.all());
  EXPECT_EQ(st->baseline, (tunnelTable{{"base", "h:1"}}));
}

}  // namespace
}  // namespace vesk::client
