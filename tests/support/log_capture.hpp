#pragma once
// Test support: sends the process log (standard error) to a temporary file for the life of the
// object, so that a test can read the lines the code under test wrote. Standard error is put
// back on destruction; a failed test gets the captured text echoed there. One at a time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

class logCapture {
 public:
  logCapture();
  ~logCapture();
  logCapture(logCapture const&) = delete;
  logCapture& operator=(logCapture const&) = delete;

  // Every log line so far without its time prefix; a line that holds line breaks (a message
  // with several lines) stays one entry.
  std::vector<std::string> lines() const;
  // The same lines as one text, each ended by a line break.
  std::string text() const;
  // How many lines contain `needle`.
  std::size_t count(std::string_view needle) const;
  // Waits on the event loop until at least `n` lines contain `needle`; false after `limit`.
  boost::asio::awaitable<bool> waitFor(std::string needle, std::chrono::milliseconds limit,
                                       std::size_t n = 1) const;

 private:
  int saved_ = -1;
  int fd_ = -1;
  std::string path_;
};

}  // namespace vesk::test
