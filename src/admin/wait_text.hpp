#pragma once
// How the rest of a sign-in lock-out is written: whole seconds for Retry-After, and a short
// text for a person on the sign-in page.

#include <chrono>
#include <string>

namespace vesk::dash {

// Whole seconds, the fraction cut off, at least 1: 899.6 s gives "899", 0.3 s gives "1".
std::string secs(std::chrono::nanoseconds d);

// Below a minute "42s" (secs and "s"); otherwise the whole minutes plus one and " min", so
// that a wait is never understated: 60 s gives "2 min", just under 15 minutes "15 min".
std::string humanDur(std::chrono::nanoseconds d);

}  // namespace vesk::dash
