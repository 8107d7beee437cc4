#pragma once
// The multiplexer's error values. Their messages are the texts that reach the program's log lines.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vesk::mux {

enum class error {
  sessionShutdown = 1,
  remoteGoAway,
  streamsExhausted,
  streamClosed,
  connectionReset,
  connectionWriteTimeout,
  keepAliveTimeout,
  deadlineReached,
  invalidVersion,
  invalidMsgType,
  duplicateStream,
  recvWindowExceeded,
  unexpectedFlag,
  goAwayProtocolError,
  goAwayInternalError,
  unexpectedGoAway,
};

// The "mux" category. deadlineReached and connectionWriteTimeout compare equal to
// std::errc::timed_out.
boost::system::error_category const& muxCategory() noexcept;

boost::system::error_code make_error_code(error e) noexcept;

}  // namespace vesk::mux

template <>
struct boost::system::is_error_code_enum<vesk::mux::error> : std::true_type {};
