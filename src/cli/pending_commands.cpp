#include "cli/commands.hpp"

#include <iostream>
#include <string_view>

// Stand-ins for the subcommands that live in other modules; each goes away when its real
// command is linked in.

namespace vesk::cli {

namespace {

int notBuilt(std::string_view name) {
  std::cerr << "vesk: the " << name << " command is not built yet\n";
  return 1;
}

}  // namespace

int runLs(std::vector<std::string> const&) {
  return notBuilt("ls");
}
int runAdd(std::vector<std::string> const&) {
  return notBuilt("add");
}
int runRm(std::vector<std::string> const&) {
  return notBuilt("rm");
}

}  // namespace vesk::cli
