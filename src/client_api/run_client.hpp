#pragma once

#include <string>
#include <vector>

namespace vesk::client {

// The client subcommand: reads its flags, then runs the connection loop until the process is
// stopped. Returns only the exit status of a fatal end (1 when the server refused us).
int runClient(std::vector<std::string> const& args);

}  // namespace vesk::client
