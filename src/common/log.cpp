#include "common/log.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace vesk {

namespace {

// "2026/12/15 05:09:14 " in local time.
std::string timePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

// One write(2) per line keeps lines from different threads whole; the loop only matters when
// the kernel takes part of the line (a full pipe) or a signal interrupts the call.
void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // nowhere left to report a failing standard error
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = timePrefix();
  line.append(text);
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  writeAll(line);
}

void fatal(std::string_view text) {
  logLine(text);
  // _exit, not exit: other threads may still run, and static destructors must not race them.
  // The log is unbuffered, so nothing is lost.
  ::_exit(1);
}

}  // namespace vesk
