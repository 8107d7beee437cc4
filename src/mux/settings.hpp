#pragma once
// The one set of session settings both ends build. The defaults are the values the protocol
// fixes; tests shrink the time-outs through this record.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::mux {

struct settings {
  // Streams opened by the peer that wait to be accepted; the same number bounds this end's own
  // streams that wait for their ACK.
  std::size_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  std::chrono::milliseconds keepAliveInterval{30000};
  // The limit for queuing and writing one frame, and the wait for a ping's answer.
  std::chrono::milliseconds connectionWriteTimeout{10000};
  std::uint32_t maxStreamWindowSize = 262144;
  std::chrono::milliseconds streamOpenTimeout{75000};
  std::chrono::milliseconds streamCloseTimeout{300000};
};

// The client role hands out odd stream ids, the server role even ones.
enum class role { client, server };

}  // namespace vesk::mux
