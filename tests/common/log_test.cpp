#include "common/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <regex>

namespace vesk {
namespace {

// Runs fn with standard error sent into a pipe and returns what it wrote.
template <class F>
std::string captureStderr(F fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  return out;
}

TEST(logLine, prefixesLocalTimeAndEndsTheLine) {
  std::string out = captureStderr([] {
    logLine("client 1.2.3.4:5 connected");
    logLine("already ended\n");
    logLine("");
  });
  std::regex const line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::smatch m;
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "unterminated: " << out.substr(pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  std::string const texts[] = {"client 1.2.3.4:5 connected", "already ended", ""};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_GE(lines[i].size(), 20u) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), line)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), texts[i]);
  }
}

TEST(fatalDeathTest, logsAndExitsWithStatusOne) {
  EXPECT_EXIT(fatal("cannot listen"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot listen\n$");
}

}  // namespace
}  // namespace vesk
