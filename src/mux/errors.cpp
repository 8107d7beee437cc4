/*
 * Defines the "mux" error category and make_error_code, which turn the multiplexer's error enum
 * into Boost error codes. The category is one function-local static, built on first use and
 * referenced by every code made here. Messages come from a switch over the enum. The two time-out
 * values also map to the generic timed_out condition, so callers can test them against std::errc
 * without knowing this category.
 */
#include "mux/errors.hpp"

#include <string>

namespace vesk::mux {
namespace {

class category final : public boost::system::error_category {
 public:
  char const* name() const noexcept override { return "mux"; }

  // Any int can arrive here, not only enumerators; text() covers the rest with its fallback.
  std::string message(int ev) const override { return text(static_cast<error>(ev)); }

  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    auto e = static_cast<error>(ev);
    // Only these two values map to timed_out. Every other value, keepAliveTimeout included, keeps
    // its own condition in this category.
    if (e == error::deadlineReached || e == error::connectionWriteTimeout) {
      return boost::system::errc::make_error_condition(boost::system::errc::timed_out);
    }
    return {ev, *this};
  }

 private:
  static char const* text(error e) {
    switch (e) {
      case error::sessionShutdown: return "session shutdown";
      case error::remoteGoAway: return "remote end is not accepting connections";
      case error::streamsExhausted: return "streams exhausted";
      case error::streamClosed: return "stream closed";
      case error::connectionReset: return "connection reset";
      case error::connectionWriteTimeout: return "connection write timeout";
      case error::keepAliveTimeout: return "keepalive timeout";
      case error::deadlineReached: return "i/o deadline reached";
      case error::invalidVersion: return "invalid protocol version";
      case error::invalidMsgType: return "invalid msg type";
      case error::duplicateStream: return "duplicate stream initiated";
      case error::recvWindowExceeded: return "recv window exceeded";
      case error::unexpectedFlag: return "unexpected flag";
      case error::goAwayProtocolError: return "braid protocol error";
      case error::goAwayInternalError: return "remote braid internal error";
      case error::unexpectedGoAway: return "unexpected go away received";
    }
    // Reached for ints that name no enumerator, such as 0 or 17.
    return "unknown mux error";
  }
};

}  // namespace

boost::system::error_category const& muxCategory() noexcept {
  // The language makes this initialization happen once, even with concurrent first calls; every
  // code points at this object.
  static category const instance;
  return instance;
}

boost::system::error_code make_error_code(error e) noexcept {
  return {static_cast<int>(e), muxCategory()};
}

}  // namespace vesk::mux
