#pragma once
// The subcommands the dispatcher hands the arguments after the command word to. Each returns
// the process exit status.

#include "client_api/run_client.hpp"
#include "client_api/management_commands.hpp"
#include "cli/run_server.hpp"

#include <string>
#include <vector>

namespace vesk::cli {

using vesk::runServer;
using vesk::client::runClient;
using vesk::client_api::runAdd;
using vesk::client_api::runLs;
using vesk::client_api::runRm;

}  // namespace vesk::cli
