#pragma once
// The JSON body reader the dashboard's API and the client's local API share: the first JSON
// value within the first 16384 bytes of a request body. Bytes after that value are never read
// (a longer body ends the connection after the answer).

#include "common/result.hpp"
#include "web/exchange.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>

namespace vesk::web {

inline constexpr std::size_t jsonBodyCap = 16384;

// Fails on an unreadable or empty body, malformed JSON, or a value not complete within the cap.
boost::asio::awaitable<result<boost::json::value>> readJSONValue(exchange& ex);

}  // namespace vesk::web
