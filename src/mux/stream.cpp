/*
 * Forwards each operation of a stream handle to its shared streamCore. An empty handle (no core)
 * makes reads and writes throw std::logic_error from the initiating call. Close and the deadline
 * setters do nothing on it, and the queries give 0 or an empty string. The header's
 * async_read_some and async_write_some reach readSomeImpl and writeSomeImpl through the readInit
 * and writeInit initiation objects.
 */
#include "mux/stream.hpp"

#include "mux/stream_core.hpp"

#include <stdexcept>

namespace vesk::mux {

namespace {

// Reading or writing an empty stream is a bug of the caller.
[[noreturn]] void failEmpty(ioHandler) {
  // The handler is destroyed here without ever being invoked, so the caller sees only the
  // exception.
  throw std::logic_error("read or write on an empty mux stream");
}

}  // namespace

stream::stream(std::shared_ptr<streamCore> core) : core_(std::move(core)) {}

stream::executor_type stream::get_executor() const {
  // An empty handle returns a default-constructed any_io_executor, which holds no executor.
  return core_ ? core_->executor() : executor_type{};
}

void stream::readSomeImpl(std::shared_ptr<streamCore> const& core, boost::asio::mutable_buffer b,
                          ioHandler h) {
  if (!core) {
    failEmpty(std::move(h));
    return;
  }
  core->readSome(b, std::move(h));
}

void stream::writeSomeImpl(std::shared_ptr<streamCore> const& core, writePieces const& w,
                           ioHandler h) {
  if (!core) {
    failEmpty(std::move(h));
    return;
  }
  core->writeSome(w, std::move(h));
}

void stream::close() {
  if (core_) {
    core_->close();
  }
}

// Both deadlines get the same time point, the read one first.
void stream::setDeadline(std::chrono::steady_clock::time_point t) {
  setReadDeadline(t);
  setWriteDeadline(t);
}

void stream::setReadDeadline(std::chrono::steady_clock::time_point t) {
  if (core_) {
    core_->setReadDeadline(t);
  }
}

void stream::setWriteDeadline(std::chrono::steady_clock::time_point t) {
  if (core_) {
    core_->setWriteDeadline(t);
  }
}

std::uint32_t stream::id() const { return core_ ? core_->id() : 0; }

std::string stream::localAddress() const { return core_ ? core_->localAddress() : std::string{}; }

std::string stream::remoteAddress() const {
  return core_ ? core_->remoteAddress() : std::string{};
}

}  // namespace vesk::mux
