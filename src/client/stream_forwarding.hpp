#pragma once
// Serving one stream that the server opened: a pushed request, or a public connection to join
// to the local target of its subdomain. One task per stream; the stream is always closed when
// the task ends.

#include "client/client_state.hpp"
#include "mux/stream.hpp"

#include <boost/asio/awaitable.hpp>

namespace vesk::client {

boost::asio::awaitable<void> handleStream(mux::stream s, clientState& st);

}  // namespace vesk::client
