#include "cli/hashpw.hpp"

#include "crypto/bcrypt.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace vesk::cli {

namespace {

// Everything up to end of input. A read error ends the input; what came before it is kept.
std::string readAllInput(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t const n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

}  // namespace

std::string_view stripTrailingLineBreaks(std::string_view text) {
  auto const last = text.find_last_not_of("\r\n");
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

int runHashpw(std::vector<std::string> const& args) {
  std::string password;
  if (!args.empty()) {
    password = args.front();
  } else {
    std::cerr << "password: " << std::flush;
    std::string const input = readAllInput(STDIN_FILENO);
    password = stripTrailingLineBreaks(input);
  }
  if (password.empty()) {
    std::cerr << "hashpw: empty password\n";
    return 1;
  }
  auto hash = crypto::bcryptHash(password);
  if (!hash) {
    std::cerr << "hashpw: " << hash.error().text << '\n';
    return 1;
  }
  std::cout << *hash << '\n' << std::flush;
  if (!std::cout) {
    // The hash was not delivered: do not let a pipeline take the status for success.
    std::cerr << "hashpw: cannot write to standard output\n";
    return 1;
  }
  return 0;
}

}  // namespace vesk::cli
