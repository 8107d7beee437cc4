#pragma once
// The process log: every line goes to standard error, prefixed by the local date and time
// ("2026/12/15 05:09:14 "). No levels. Safe from any thread; each line is one write.

#include <string_view>

namespace vesk {

void logLine(std::string_view text);

// Logs the text and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace vesk
