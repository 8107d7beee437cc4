/*
 * Reads and writes the shared session fields, each under mu_.
 */
#include "client/client_state.hpp"

namespace vesk::client {

void clientState::setSession(std::shared_ptr<mux::session> s, std::string domain) {
  std::lock_guard lock{mu_};
  sess_ = std::move(s);
  domain_ = std::move(domain);
  connectedAt_ = std::chrono::system_clock::now();
}

void clientState::clearSession() {
  std::lock_guard lock{mu_};
  sess_.reset();
}

// Copies are taken under the lock; the shared_ptr copy keeps the session alive while the caller
// uses it.
clientState::sessionView clientState::session() const {
  std::lock_guard lock{mu_};
  return sessionView{sess_, domain_, connectedAt_};
}

}  // namespace vesk::client
