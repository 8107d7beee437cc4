#include "client/stream_forwarding.hpp"

#include "client/live_changes.hpp"
#include "common/log.hpp"
#include "net/copy.hpp"
#include "net/dial.hpp"
#include "protocol/stream_io.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vesk::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Local answer to the server: when the local side is done, the stream is closed (FIN), and the
// other direction keeps going until the server is done too.
asio::awaitable<void> localToStream(tcp::socket& local, mux::stream s) {
  co_await net::copyBytes(local, s);
  s.close();
}

// The server's bytes to the local side. The local connection is never half-closed: when the
// server is done it is closed whole, which also ends the other direction's read.
asio::awaitable<void> streamToLocal(mux::stream s, tcp::socket& local) {
  co_await net::copyBytes(s, local);
  boost::system::error_code ignored;
  local.close(ignored);
}

}  // namespace

asio::awaitable<void> handleStream(mux::stream s, clientState& st) {
  auto line = co_await protocol::readLine(s);
  if (!line) {
    s.close();
    co_return;
  }
  if (protocol::isPushMarker(*line)) {
    // From here the push handler owns the stream and closes it.
    co_await handlePush(std::move(s), st);
    co_return;
  }
  auto target = st.tunnels.get(*line);
  if (!target) {
    s.close();
    co_return;
  }
  auto [ec, local] = co_await net::dialTCP(s.get_executor(), *target, st.timings.targetDialTimeout);
  if (ec) {
    logLine(*line + ": dial " + *target + ": " + ec.message());
    s.close();
    co_return;
  }
  co_await (localToStream(local, s) && streamToLocal(s, local));
}

}  // namespace vesk::client
