#pragma once
// result<T>: a value or the exact text of why there is none. Domain operations return it; the
// text is turned into a log line, a JSON "error" member or an exit status only at the edge.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace vesk {

// Made only through fail(): a failure that a plain string could construct would make
// `result<std::string> r = text;` ambiguous between a value and an error.
struct failure {
  struct fromText {};
  failure() = default;
  failure(fromText, std::string t) : text(std::move(t)) {}
  std::string text;
};

// Found by argument-dependent lookup when result<T>::value() is called on a failure.
[[noreturn]] void throw_exception_from_error(failure const& f, boost::source_location const& loc);

template <class T>
using result = boost::system::result<T, failure>;

inline failure fail(std::string text) { return failure{failure::fromText{}, std::move(text)}; }

}  // namespace vesk
