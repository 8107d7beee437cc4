#pragma once
// The HTTP client of the management commands: one request to a running client's local API and
// its status answer. Any failure to reach the API becomes the one "no running vesk client"
// message; a refusal carries the API's own error text.

#include "client_api/local_status.hpp"
#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace vesk::client_api {

// The add request's body: {"name":...,"target":...}.
struct addRequest {
  std::string name;
  std::string target;
};

inline constexpr auto apiCallLimit = std::chrono::seconds{20};  // connect, request and answer

// Where a call goes: the address to connect to (port 80 when none is given), the Host header
// and the request target.
struct apiTarget {
  std::string dial;
  std::string host;
  std::string target;
};

// Reads "http://" + address + path the way a URL parser would; the error names that URL.
result<apiTarget> apiTargetOf(std::string const& address, std::string const& path);

boost::asio::awaitable<result<apiLocalStatus>> apiCallAsync(
    std::string address, std::string method, std::string path, std::optional<addRequest> body,
    std::chrono::steady_clock::duration limit = apiCallLimit);

// Runs one call on an event loop of its own; for the commands, which have none.
result<apiLocalStatus> apiCall(std::string const& address, std::string const& method,
                               std::string const& path, std::optional<addRequest> body);

}  // namespace vesk::client_api
