#pragma once
// The subcommands the dispatcher hands the arguments after the command word to. Each returns
// the process exit status.

#include "client/run_client.hpp"
#include "server/run_server.hpp"

#include <string>
#include <vector>

namespace vesk::cli {

using vesk::runServer;
using vesk::client::runClient;

int runLs(std::vector<std::string> const& args);
int runAdd(std::vector<std::string> const& args);
int runRm(std::vector<std::string> const& args);

}  // namespace vesk::cli
