/*
 * Implements the ls, add and rm commands and the printing of a status answer that they share. Each
 * command parses its -api flag through parseAPIFlag and checks its positional arguments.
 * callAndPrint then makes one synchronous apiCall and prints the status to stdout, or prints an
 * error line to stderr. add and rm also print the persist note, because they change the tunnel
 * set.
 */
#include "client_api/management_commands.hpp"

#include "client_api/api_call.hpp"
#include "client_api/column_aligner.hpp"
#include "common/flag_set.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

#include <iostream>
#include <optional>

namespace vesk::client_api {

namespace {

// Parses the one flag every management command has; ends the process on help or a flag error.
std::vector<std::string> parseAPIFlag(std::string const& command,
                                      std::vector<std::string> const& args, std::string& api) {
  // The command name labels the flag set, for example in its help and error output.
  flagSet fs{command};
  fs.stringVar(&api, "api", std::string(defaultAPIAddr), "local API address of the running client");
  parseOrExit(fs, args);
  // The positional arguments left after the flags.
  return fs.args();
}

// Prints the usage line to stderr and returns exit status 2.
int usageError(std::string_view line) {
  std::cerr << line << '\n' << std::flush;
  return 2;
}

// Makes the call and prints its outcome; the persist note follows for changes.
int callAndPrint(std::string const& command, std::string const& api, std::string const& method,
                 std::string const& path, std::optional<addRequest> body, bool withNote) {
  auto answer = apiCall(api, method, path, std::move(body));
  if (!answer) {
    // The error is prefixed with the command, e.g. "vesk add: no running vesk client at ...".
    std::cerr << "vesk " << command << ": " << answer.error().text << '\n' << std::flush;
    return 1;
  }
  printStatus(std::cout, *answer);
  if (withNote) {
    printPersistNote(std::cout, *answer);
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace

void printStatus(std::ostream& out, apiLocalStatus const& s,
                 std::chrono::system_clock::time_point now) {
  if (s.connected) {
    out << "connected to " << s.server;
    // Uptime is shown only for a positive timestamp; e.g. connectedAt 1000 with now at 1090 s
    // formats 90 seconds.
    if (s.connectedAt > 0) {
      auto const since = std::chrono::system_clock::time_point{std::chrono::seconds{s.connectedAt}};
      out << " (up " << durationText(std::chrono::duration_cast<std::chrono::seconds>(now - since))
          << ")";
    }
    out << '\n';
  } else {
    // The same server address is shown whether connected or not.
    out << "NOT connected to " << s.server << " (retrying in the background)\n";
  }
  if (s.tunnels.empty()) {
    out << "\nno tunnels\n";
    return;
  }
  // Header row first; a tunnel without a URL shows "-" so the URL column is never blank.
  std::vector<std::vector<std::string>> rows{{"SUBDOMAIN", "URL", "TARGET"}};
  for (auto const& t : s.tunnels) {
    rows.push_back({t.subdomain, t.url.empty() ? std::string("-") : t.url, t.target});
  }
  out << '\n' << alignColumns(rows);
}

void printPersistNote(std::ostream& out, apiLocalStatus const& s) {
  // Both branches start with a blank line, which separates the note from the table above.
  if (s.persistent) {
    out << "\nsaved to " << s.statePath
        << " \u2014 this survives a restart (editing TUNNELS= overrides it)\n";
    return;
  }
  out << "\nnote: not saved \u2014 this client keeps runtime changes in memory only.\n"
         "      edit TUNNELS= in the client env file, or start it with -state <file>.\n";
}

int runLs(std::vector<std::string> const& args) {
  std::string api;
  // Only the -api flag matters for ls, and it sends no body.
  parseAPIFlag("ls", args, api);  // positional arguments are ignored
  return callAndPrint("ls", api, "GET", "/tunnels", std::nullopt, false);
}

int runAdd(std::vector<std::string> const& args) {
  std::string api;
  auto rest = parseAPIFlag("add", args, api);
  constexpr std::string_view usage = "usage: vesk add <subdomain>=<host:port|port>";
  if (rest.size() != 1) {
    return usageError(usage);
  }
  auto const& arg = rest.front();
  auto const eq = arg.find('=');
  // Rejects a missing "=", an empty name or an empty target: "x", "=x" and "x=" all fail, while
  // "app=3000" gives name "app" and target "3000".
  if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
    return usageError(usage);
  }
  // Sent exactly as typed: the client trims, lower-cases and tests.
  addRequest body{arg.substr(0, eq), arg.substr(eq + 1)};
  // The request body goes into the POST; the answer is the status after the add.
  return callAndPrint("add", api, "POST", "/tunnels", std::move(body), true);
}

int runRm(std::vector<std::string> const& args) {
  std::string api;
  auto rest = parseAPIFlag("rm", args, api);
  if (rest.size() != 1) {
    return usageError("usage: vesk rm <subdomain>");
  }
  // The name goes into the query as typed; apiCall's target escaping percent-encodes only spaces,
  // control bytes, non-ASCII bytes and "#".
  return callAndPrint("rm", api, "DELETE", "/tunnels?name=" + rest.front(), std::nullopt, true);
}

}  // namespace vesk::client_api
