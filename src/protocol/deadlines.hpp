#pragma once
// How long each exchange on a session's streams may take. Built once at start-up with these
// defaults and passed by value to the tasks that run the exchanges; tests shrink them.

#include <chrono>

namespace vesk::protocol {

struct exchangeDeadlines {
  // Both sides, on the whole connection: from accepting or starting the session to the reply.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds{15};
  // The client, on a control request stream it opened: the request and the reply.
  std::chrono::steady_clock::duration ctlRequestClient = std::chrono::seconds{15};
  // The server, on an accepted control request stream: reading the request onwards.
  std::chrono::steady_clock::duration ctlRequestServer = std::chrono::seconds{30};
  // The server, on a push stream it opened: both writes and the wait for the reply.
  std::chrono::steady_clock::duration pushServer = std::chrono::seconds{10};
  // The client, on an accepted push stream: from recognising the marker onwards.
  std::chrono::steady_clock::duration pushClient = std::chrono::seconds{15};
};

}  // namespace vesk::protocol
