/*
 * Maps the first command-line argument to a subcommand through a fixed table and runs it with the
 * remaining arguments.
 */
#include "cli/dispatcher.hpp"

#include "cli/commands.hpp"
#include "cli/hashpw.hpp"
#include "cli/usage.hpp"
#include "common/version.hpp"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::cli {

namespace {

using command = int (*)(std::vector<std::string> const&);

// Ignores its arguments.
int runVersion(std::vector<std::string> const&) {
  std::cout << "vesk " << version << '\n' << std::flush;
  return 0;
}

struct entry {
  std::string_view word;
  command run;
};

// Matched exactly and case-sensitively; list and remove are aliases the usage text leaves out.
constexpr entry commands[] = {
    {"server", runServer}, {"client", runClient}, {"ls", runLs},
    {"list", runLs},       {"add", runAdd},       {"rm", runRm},
    {"remove", runRm},     {"hashpw", runHashpw}, {"version", runVersion},
};

}  // namespace

int dispatch(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view const word = argv[1];
    for (auto const& e : commands) {
      if (e.word == word) {
        // The program name and command word are dropped, so "vesk version" alone passes an empty
        // vector.
        return e.run(std::vector<std::string>(argv + 2, argv + argc));
      }
    }
  }
  // Usage goes to standard error, so a bad invocation leaves standard output empty.
  std::cerr << usageText() << std::flush;
  return 2;
}

}  // namespace vesk::cli
