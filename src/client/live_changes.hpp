#pragma once
// Live tunnel changes on the client: adding and removing a tunnel through a control exchange
// with the server, and serving a rename that the server pushes. Each change that takes effect is
// saved to the state file and logged. Runs on the client's event-loop thread; the tunnel set and
// the client state guard themselves, and no lock is held while waiting for the server.

#include "client/client_state.hpp"
#include "common/result.hpp"
#include "mux/stream.hpp"
#include "protocol/deadlines.hpp"
#include "protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace vesk::client {

using exchangeTime = std::chrono::steady_clock::duration;

// One control exchange on a new stream of the current session, bounded by `deadline`. Fails
// with "not connected to the tunnel server" without a live session, with the stream's error
// unchanged, or with the server's refusal text exactly.
boost::asio::awaitable<result<protocol::ctlReply>> ctl(
    clientState& st, std::string op, std::vector<std::string> subdomains,
    exchangeTime deadline = protocol::exchangeDeadlines{}.ctlRequestClient);

// Adds a tunnel: the name is trimmed and lower-cased, the target trimmed and normalised. The
// set holds the new name before the server is asked, and loses it again if the server refuses.
boost::asio::awaitable<result<protocol::ctlReply>> addTunnel(
    clientState& st, std::string subdomain, std::string target,
    exchangeTime deadline = protocol::exchangeDeadlines{}.ctlRequestClient);

// Removes a tunnel once the server has confirmed; the name is trimmed and lower-cased first.
boost::asio::awaitable<result<protocol::ctlReply>> removeTunnel(
    clientState& st, std::string subdomain,
    exchangeTime deadline = protocol::exchangeDeadlines{}.ctlRequestClient);

// Serves one push stream whose marker line has been read: applies the request and answers it.
// A rename whose answer cannot be written is undone. The stream is always closed on return.
boost::asio::awaitable<void> handlePush(
    mux::stream s, clientState& st,
    exchangeTime deadline = protocol::exchangeDeadlines{}.pushClient);

}  // namespace vesk::client
