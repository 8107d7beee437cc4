#pragma once
// Live control on the server: the add, remove and list requests that a connected client sends on
// streams it opens after its control stream, and renames pushed to a client on streams the
// server opens. Everything runs on the server's one event-loop thread; the registry guards the
// client's names.

#include "common/result.hpp"
#include "mux/stream.hpp"
#include "protocol/deadlines.hpp"
#include "protocol/messages.hpp"
#include "server/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

// Serves one control request stream: reads the request, applies it and answers. An unreadable
// request (malformed, too long, or not complete within `deadline`) gets no answer and no log
// line. The stream is always closed on return.
boost::asio::awaitable<void> handleCtlStream(
    server& srv, std::shared_ptr<tunnelClient> c, mux::stream s,
    std::chrono::steady_clock::duration deadline = protocol::exchangeDeadlines{}.ctlRequestServer);

// Decides and applies one request ("add", "remove" or "list", compared exactly) and builds the
// reply; a refused request changes nothing.
protocol::ctlReply applyCtl(server& srv, std::shared_ptr<tunnelClient> const& c,
                            std::string const& op, std::vector<std::string> const& names);

// Asks the client to rename its tunnel `from` to `to` and waits for its answer, all within 10 s
// of opening the push stream. Success means the client applied the rename; an error carries the
// stream's failure or, exactly, the client's refusal text (which may be empty). Touches neither
// the registry nor the log.
boost::asio::awaitable<result<void>> pushRename(tunnelClient& c, std::string from, std::string to);

// The same with another deadline (tests shrink it).
boost::asio::awaitable<result<void>> pushRename(tunnelClient& c, std::string from, std::string to,
                                                std::chrono::steady_clock::duration deadline);

}  // namespace vesk
