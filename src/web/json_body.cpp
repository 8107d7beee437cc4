/*
 * Reads at most jsonBodyCap bytes of the body and parses one JSON value from them; read failures
 * pass through unchanged.
 */
#include "web/json_body.hpp"

#include "common/json.hpp"

namespace vesk::web {

boost::asio::awaitable<result<boost::json::value>> readJSONValue(exchange& ex) {
  auto body = co_await ex.readBodyPrefix(jsonBodyCap);
  if (!body) {
    co_return body.error();
  }
  auto value = parseOneValue(body->bytes, jsonBodyCap);
  co_return value;
}

}  // namespace vesk::web
