#include "client/normalize_target.hpp"

namespace vesk::client {

std::string normalizeTarget(std::string_view target) {
  if (target.find(':') != std::string_view::npos) {
    return std::string(target);
  }
  std::string out = "127.0.0.1:";
  out.append(target);
  return out;
}

}  // namespace vesk::client
