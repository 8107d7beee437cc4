#pragma once

#include <string>
#include <vector>

namespace vesk {

// The server subcommand: reads its flags and environment, builds the server, opens the control
// and HTTP listeners and serves until the process is stopped. Returns only a fatal exit status.
int runServer(std::vector<std::string> const& args);

}  // namespace vesk
