#pragma once
// The tunnel list of the dashboard: a fresh round-trip time for every connected client, pinged
// in parallel, and the JSON answer built from a registry snapshot. Runs on the event-loop
// executor, where the clients' sessions live.

#include "server/registry.hpp"
#include "server/reserved_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::mux {
class session;
}

namespace vesk::dash {

inline constexpr std::size_t parallelPings = 32;

// The RTT of one ping in milliseconds to the microsecond, or -1 when the ping fails or has not
// come back within `cutoff`. A late ping goes on by itself; its result is dropped.
boost::asio::awaitable<double> pingMs(std::shared_ptr<mux::session> sess,
                                      std::chrono::milliseconds cutoff);

// pingMs of every client, at most `slots` at once; element i belongs to clients[i].
boost::asio::awaitable<std::vector<double>> measureRTTs(std::vector<clientView> const& clients,
                                                        std::chrono::milliseconds cutoff,
                                                        std::size_t slots = parallelPings);

// A number as JSON writes it without an exponent: shortest form that reads back the same
// ("12.345", "-1", "0.001").
std::string numberText(double v);

// The whole answer of the tunnel list: domain, reserved names, totals and one row per subdomain
// in snapshot order.
std::string tunnelListJSON(std::string_view domain, reservedStore::names const& reserved,
                           std::vector<clientView> const& clients, std::vector<double> const& rtts);

}  // namespace vesk::dash
