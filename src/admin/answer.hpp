#pragma once
// The answer a dashboard handler builds for one request. The front door sets the security
// headers first and writes it after the handler returns; a bcrypt slot kept here is given back
// only once the answer has been written. Owned by the request's task.

#include "admin/slot_semaphore.hpp"
#include "web/exchange.hpp"

#include <optional>
#include <string>

namespace vesk::dash {

struct answer {
  web::response res{web::http::status::ok, 11};
  std::string path;  // the request path, decoded and clean
  std::optional<slotHold> slot;
};

}  // namespace vesk::dash
