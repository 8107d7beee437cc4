/*
 * Builds the program's usage text from the version and the client's default local API address.
 */
#include "cli/usage.hpp"

#include "common/version.hpp"

namespace vesk::cli {

// The leading std::string lets + join the pieces. The adjacent literals between them merge at
// compile time, so only the version and defaultAPIAddr are inserted at run time.
std::string usageText() {
  // Descriptions start at column 28; the em dash is UTF-8.
  return "vesk " + std::string(version) +
         " \u2014 self-hosted tunnel: expose apps on a NAT'd home server\n"
         "through a public VPS, each on its own subdomain with automatic HTTPS.\n"
         "\n"
         "Usage:\n"
         "  vesk server [flags]      run the public edge server (on the VPS)\n"
         "  vesk client [flags]      run the tunnel client (on the home server)\n"
         "\n"
         "  vesk ls                  list the running client's tunnels\n"
         "  vesk add <sub>=<port>    add a tunnel to the running client, live\n"
         "  vesk rm  <sub>           remove a tunnel from the running client, live\n"
         "\n"
         "  vesk hashpw [pw]         print a bcrypt hash for ADMIN_PASSWORD_HASH\n"
         "  vesk version             print version\n"
         "\n"
         "ls/add/rm talk to the local API of an already-running client (default\n" +
         std::string(defaultAPIAddr) +
         ", override with -api). Run \"vesk <command> -h\" for flags.\n";
}

}  // namespace vesk::cli
