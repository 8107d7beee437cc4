#pragma once
// The subdomain label rule: 1 to 63 characters of a-z, 0-9 and '-', neither first nor last a
// hyphen. A hand-written test of ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$ with nothing to prepare.

#include <string_view>

namespace vesk {

bool isValidLabel(std::string_view name);

}  // namespace vesk
