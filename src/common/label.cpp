/*
 * Validates one subdomain label by direct character tests, with no regex to compile.
 */
#include "common/label.hpp"

namespace vesk {

namespace {

bool isLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isValidLabel(std::string_view name) {
  if (name.empty() || name.size() > 63) {
    return false;
  }
  // With both ends checked here, the loop only has to admit hyphens: "a-b" passes, "-ab" fails.
  if (!isLowerAlnum(name.front()) || !isLowerAlnum(name.back())) {
    return false;
  }
  for (char c : name) {
    if (!isLowerAlnum(c) && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace vesk
