#pragma once
// The program's usage text, shown when no known subcommand is given.

#include <string>

namespace vesk::cli {

std::string usageText();

}  // namespace vesk::cli
