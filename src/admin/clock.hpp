#pragma once
// The monotonic clock the dashboard's tables read. A function so that tests can move time by
// hand; the default is std::chrono::steady_clock, which never jumps with the wall clock.

#include <chrono>
#include <functional>

namespace vesk {

using monoTime = std::chrono::steady_clock::time_point;
using monoClock = std::function<monoTime()>;

inline monoTime steadyNow() {
  return std::chrono::steady_clock::now();
}

}  // namespace vesk
