#pragma once
// The management commands ls, add and rm: each parses its -api flag, makes one call to the
// running client's local API and prints the status it answers. They run on the main thread of a
// short-lived process and never talk to the tunnel server themselves.

#include "client_api/local_status.hpp"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace vesk::client_api {

// Each returns the exit status: 0 after a good call, 1 when the call fails, 2 for wrong
// positional arguments or flag errors (0 after -h).
int runLs(std::vector<std::string> const& args);
int runAdd(std::vector<std::string> const& args);
int runRm(std::vector<std::string> const& args);

// The connection line (with the uptime when connected), a blank line, then the aligned tunnel
// table or "no tunnels".
void printStatus(std::ostream& out, apiLocalStatus const& s,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Where the change was saved, or how to keep it when it was not.
void printPersistNote(std::ostream& out, apiLocalStatus const& s);

}  // namespace vesk::client_api
