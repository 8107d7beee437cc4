/*
 * Wraps a transport so a connection-wide timer can end it. expireAfter arms the timer; when it
 * fires, it marks the deadline expired and calls closer_. The wrapper then turns any read or write
 * that starts or finishes after that into timed_out. Wrapping points closer_ at the inner
 * transport, and destroying the wrapper detaches it and cancels the timer.
 */
#include "net/conn_deadline.hpp"

#include <boost/asio/error.hpp>

#include <utility>

namespace vesk::net {

namespace asio = boost::asio;
using boost::system::error_code;
using ioResult = std::tuple<error_code, std::size_t>;

class deadlineTransport final : public mux::transport {
 public:
  deadlineTransport(std::unique_ptr<mux::transport> inner, std::shared_ptr<connDeadline> d)
      : inner_(std::move(inner)), deadline_(std::move(d)) {
    // Replaces any closer set through onExpire; from now on, expiry closes the wrapped transport.
    deadline_->closer_ = [t = inner_.get()] { t->close(); };
  }
  ~deadlineTransport() override {
    // Without this, a later expiry would call close through a pointer to the inner transport
    // destroyed with this object.
    deadline_->closer_ = nullptr;
    deadline_->clear();
  }

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  asio::awaitable<ioResult> readSome(asio::mutable_buffer b) override {
    if (deadline_->expired()) {
      co_return ioResult{asio::error::timed_out, 0};
    }
    auto [ec, n] = co_await inner_->readSome(b);
    // Checked again after the await, so an operation failed by the closer reports timed_out rather
    // than the socket's own error.
    co_return ioResult{deadline_->expired() ? error_code{asio::error::timed_out} : ec, n};
  }

  asio::awaitable<ioResult> writeAll(std::span<asio::const_buffer const> bufs) override {
    if (deadline_->expired()) {
      co_return ioResult{asio::error::timed_out, 0};
    }
    auto [ec, n] = co_await inner_->writeAll(bufs);
    co_return ioResult{deadline_->expired() ? error_code{asio::error::timed_out} : ec, n};
  }

  void close() override { inner_->close(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::unique_ptr<mux::transport> inner_;
  std::shared_ptr<connDeadline> deadline_;
};

std::unique_ptr<mux::transport> connDeadline::wrap(std::unique_ptr<mux::transport> inner) {
  return std::make_unique<deadlineTransport>(std::move(inner), shared_from_this());
}

void connDeadline::expireAfter(std::chrono::steady_clock::duration d) {
  auto const gen = ++generation_;
  timer_.expires_after(d);
  // The generation check ignores a wait that a later expireAfter or clear replaced.
  timer_.async_wait([self = weak_from_this(), gen](error_code ec) {
    auto d = self.lock();
    if (ec || !d || gen != d->generation_) {
      return;
    }
    d->expired_ = true;
    if (d->closer_) {
      d->closer_();
    }
  });
}

void connDeadline::clear() {
  // Bumping the generation also voids a wait that completed before cancel could stop it.
  ++generation_;
  timer_.cancel();
}

}  // namespace vesk::net
