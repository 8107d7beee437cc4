/*
 * Sends standard error into a temporary file for the object's life and parses it back into log
 * entries. The constructor points descriptor 2 at the file and keeps a duplicate of the old one.
 * lines rereads the whole file on every call, so text, count and waitFor always see everything
 * written so far. The destructor restores standard error before echoing the entries of a failed
 * test.
 */
#include "support/log_capture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <stdexcept>
#include <unistd.h>

namespace vesk::test {

namespace asio = boost::asio;

logCapture::logCapture() {
  // mkstemp fills in the X's in place, so afterwards name holds the real path used for unlinking.
  char name[] = "/tmp/vesk-log-XXXXXX";
  fd_ = ::mkstemp(name);
  if (fd_ < 0) {
    throw std::runtime_error("cannot make a log capture file");
  }
  path_ = name;
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd_, STDERR_FILENO);
}

logCapture::~logCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  if (::testing::Test::HasFailure()) {
    std::string text;
    for (auto const& l : lines()) {
      text += "  log: " + l + "\n";
    }
    std::fprintf(stderr, "%s", text.c_str());
  }
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> logCapture::lines() const {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread uses its own offset and leaves the file position untouched, so writes through standard
    // error, which shares that position, still append at the end.
    auto n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  // Each entry starts with a "YYYY/MM/DD HH:MM:SS " stamp, which is cut off below.
  static std::regex const prefix{R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A final line without a newline is still taken; a trailing newline adds no empty entry,
    // because start then equals the size.
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_search(line, m, prefix)) {
      out.push_back(line.substr(m.length(0)));
    } else if (!out.empty()) {
      out.back() += "\n" + line;  // the next line of a message written as one
    } else {
      // Text before any stamped line becomes an entry of its own.
      out.push_back(line);
    }
  }
  return out;
}

std::string logCapture::text() const {
  std::string out;
  for (auto const& l : lines()) {
    out += l + "\n";
  }
  return out;
}

std::size_t logCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (auto const& l : lines()) {
    if (l.find(needle) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

asio::awaitable<bool> logCapture::waitFor(std::string needle, std::chrono::milliseconds limit,
                                          std::size_t n) const {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  auto const end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Polls every 5ms and rereads the whole file each time.
    if (count(needle) >= n) {
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      co_return false;
    }
    timer.expires_after(std::chrono::milliseconds{5});
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vesk::test
