/*
 * Throws std::runtime_error with the failure's text when value() is read from a failed result.
 */
#include "common/result.hpp"

#include <stdexcept>

namespace vesk {

void throw_exception_from_error(failure const& f, boost::source_location const&) {
  throw std::runtime_error(f.text);
}

}  // namespace vesk
