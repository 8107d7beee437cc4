#include "server/forwarding.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "mux/errors.hpp"
#include "server/reverse_proxy.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <utility>

namespace vesk::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t readRoom = 64 * 1024;

// A backend may send a few informational answers (100 Continue, 103 Early Hints) before the
// real one; they are not passed on.
constexpr int max1xxResponses = 5;

auto pumpToken(forwarding& f) {
  return asio::bind_cancellation_slot(f.pumpCancel->slot(), ioToken);
}
auto relayToken(forwarding& f) {
  return asio::bind_cancellation_slot(f.relayCancel->slot(), ioToken);
}

// A read may parse no body bytes (a chunk header alone, the last chunk). An empty piece must be
// handed on as no piece at all: the chunked serializer would write an empty buffer as the
// last-chunk and end the body early.
void* pieceOrNothing(char* data, std::size_t size) {
  return size == 0 ? nullptr : data;
}

void stopPumping(forwarding& f) {
  f.stopPump = true;
  f.pumpCancel->emit(asio::cancellation_type::terminal);
}

// The public side failed or left: the exchange is over, whatever the relay was doing.
void abortRelay(forwarding& f, std::string reason) {
  if (f.abortReason.empty()) {
    f.abortReason = std::move(reason);
  }
  f.relayCancel->emit(asio::cancellation_type::terminal);
}

void finishPump(forwarding& f, bool ok) {
  f.pumpDone = true;
  f.pumpOk = ok;
  // The answer's header is due within the time-out from the end of writing the request.
  if (!f.headerArrived) {
    f.conn->setReadDeadline(clock::now() + f.responseHeaderTimeout);
  }
}

std::string describe(forwarding const& f, error_code ec) {
  if (!f.abortReason.empty()) {
    return f.abortReason;
  }
  if (ec == http::error::end_of_stream) {
    return "EOF";
  }
  if (ec == http::error::partial_message) {
    return "unexpected EOF";
  }
  if (ec == mux::error::deadlineReached) {
    return "timeout awaiting response headers";
  }
  return ec.message();
}

// The body of the public request, piece by piece as it arrives, into the serializer.
asio::awaitable<bool> pumpBody(forwarding& f, http::request_serializer<http::buffer_body>& sr) {
  auto& body = f.req.get().body();
  f.ex.buffer().reserve(readRoom);
  auto token = pumpToken(f);
  for (;;) {
    if (f.stopPump) {
      co_return false;
    }
    if (!f.req.is_done()) {
      body.data = f.up.data();
      body.size = f.up.size();
      f.bodyTouched = true;
      auto [rec, rn] = co_await http::async_read_some(f.ex.stream(), f.ex.buffer(), f.req, token);
      if (rec && rec != http::error::need_buffer) {
        if (!f.stopPump) {
          abortRelay(f, "reading the request body: " + rec.message());
        }
        co_return false;
      }
      body.size = f.up.size() - body.size;
      body.data = pieceOrNothing(f.up.data(), body.size);
      body.more = !f.req.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [wec, wn] = co_await http::async_write(*f.conn, sr, token);
    if (wec && wec != http::error::need_buffer) {
      co_return false;
    }
    if (sr.is_done()) {
      co_return true;
    }
  }
}

// Once the request is written, the public connection is read only to notice the client going
// away (a long poll or an event stream would otherwise outlive it). Bytes of a pipelined next
// request stay in the connection's buffer for the server loop.
asio::awaitable<void> watchPublic(forwarding& f) {
  if (f.stopPump || !f.req.is_done() || f.ex.buffer().size() > 0) {
    co_return;
  }
  auto& buf = f.ex.buffer();
  auto token = pumpToken(f);
  auto [ec, n] = co_await f.ex.stream().async_read_some(buf.prepare(4096), token);
  buf.commit(n);
  if (ec && !f.stopPump) {
    abortRelay(f, "client went away: " + ec.message());
  }
}

asio::awaitable<result<void>> readResponseHead(forwarding& f) {
  auto token = relayToken(f);
  for (int informational = 0;; ++informational) {
    f.res.emplace();
    f.res->body_limit(boost::none);
    if (f.head) {
      f.res->skip(true);
    }
    auto [ec, n] = co_await http::async_read_header(*f.conn, f.connBuf, *f.res, token);
    if (ec) {
      co_return fail(describe(f, ec));
    }
    int const status = f.res->get().result_int();
    if (status < 100 || status > 199 || status == 101) {
      co_return result<void>{};
    }
    if (informational == max1xxResponses) {
      co_return fail("too many 1xx informational responses");
    }
  }
}

// A response without a body of its own (101, HEAD, 204, 304, length 0): the header alone.
asio::awaitable<bool> writeHeadOnly(forwarding& f, http::response<http::buffer_body>& res) {
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  http::response_serializer<http::buffer_body> sr{res};
  auto [ec, n] = co_await http::async_write(f.ex.stream(), sr, relayToken(f));
  co_return !ec;
}

asio::awaitable<void> startUpgrade(forwarding& f) {
  auto& res = f.res->get();
  std::string const offered = upgradeType(res);
  if (f.upgrade.empty() || !beast::iequals(offered, f.upgrade)) {
    f.failure = "backend tried to switch protocol " + quote(offered) + " when " + quote(f.upgrade) +
                " was requested";
    co_return;
  }
  if (!f.req.is_done()) {
    f.failure = "backend switched protocols before the request body was sent";
    co_return;
  }
  removeHopByHop(res);
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::upgrade, offered);
  res.version(11);
  f.responseBegun = true;
  f.upgraded = co_await writeHeadOnly(f, res);
}

// The response's pieces go to the public client as they come, each written at once. The
// header waits only for body bytes that already arrived with it, so that a small answer is one
// write, while a stream that has sent only its header (server-sent events) is not held back.
asio::awaitable<void> relayBody(forwarding& f, http::response_serializer<http::buffer_body>& sr) {
  auto& body = f.res->get().body();
  auto token = relayToken(f);
  if (f.connBuf.size() == 0) {
    auto [hec, hn] = co_await http::async_write_header(f.ex.stream(), sr, token);
    if (hec) {
      co_return;
    }
  }
  for (;;) {
    if (!f.res->is_done()) {
      body.data = f.down.data();
      body.size = f.down.size();
      auto [rec, rn] = co_await http::async_read_some(*f.conn, f.connBuf, *f.res, token);
      if (rec && rec != http::error::need_buffer) {
        if (f.abortReason.empty()) {
          logLine("proxy " + f.host + ": reading the response body: " + describe(f, rec));
        }
        co_return;
      }
      body.size = f.down.size() - body.size;
      body.data = pieceOrNothing(f.down.data(), body.size);
      body.more = !f.res->is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [wec, wn] = co_await http::async_write(f.ex.stream(), sr, token);
    if (wec && wec != http::error::need_buffer) {
      co_return;
    }
    if (sr.is_done()) {
      f.responseDone = true;
      co_return;
    }
  }
}

asio::awaitable<void> relayResponse(forwarding& f) {
  auto& res = f.res->get();
  bool const headerOnly = f.res->is_done();
  bool const sized = f.res->content_length().has_value();
  removeHopByHop(res);
  res.version(11);
  if (!headerOnly && !sized) {
    // The length is unknown until the client's side ends: chunked for HTTP/1.1 clients, the end
    // of the connection for older ones.
    if (f.publicVersion >= 11) {
      res.chunked(true);
    } else {
      f.publicKeepAlive = false;
    }
  }
  res.keep_alive(f.publicKeepAlive);
  f.responseBegun = true;
  if (headerOnly) {
    f.responseDone = co_await writeHeadOnly(f, res);
    co_return;
  }
  http::response_serializer<http::buffer_body> sr{res};
  co_await relayBody(f, sr);
}

}  // namespace

forwarding::forwarding(web::exchange& e, std::chrono::milliseconds headerTimeout)
    : ex(e), req(std::move(e.parser())), responseHeaderTimeout(headerTimeout) {
  req.body_limit(boost::none);
}

void startAttempt(forwarding& f, connPtr conn) {
  f.conn = std::move(conn);
  f.connBuf.clear();
  // Beast reads at most the buffer's free room (512 bytes at least): without room, a large
  // answer would arrive in pieces of a few hundred bytes, each a write of its own.
  f.connBuf.reserve(readRoom);
  f.res.reset();
  f.pumpCancel.emplace();
  f.relayCancel.emplace();
  f.readBefore = f.conn->bytesRead();
  f.writtenBefore = f.conn->bytesWritten();
  f.pumpDone = false;
  f.pumpOk = false;
  f.stopPump = false;
  f.headerArrived = false;
  f.failure.clear();
  f.abortReason.clear();
}

asio::awaitable<void> pump(forwarding& f) {
  auto token = pumpToken(f);
  if (f.wantsContinue && !f.continueSent) {
    // The public client waits for this before it sends the body.
    f.continueSent = true;
    static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(f.ex.stream(), asio::buffer(goOn), token);
    if (ec) {
      abortRelay(f, "writing 100 Continue: " + ec.message());
      finishPump(f, false);
      co_return;
    }
  }
  auto& m = f.req.get();
  http::request_serializer<http::buffer_body> sr{m};
  bool ok = false;
  if (f.stopPump) {
    ok = false;
  } else if (!f.hasBody) {
    m.body().data = nullptr;
    m.body().size = 0;
    m.body().more = false;
    auto [ec, n] = co_await http::async_write(*f.conn, sr, token);
    ok = !ec;
  } else {
    auto [ec, n] = co_await http::async_write_header(*f.conn, sr, token);
    if (!ec) {
      ok = co_await pumpBody(f, sr);
    }
  }
  finishPump(f, ok);
  if (ok) {
    co_await watchPublic(f);
  }
}

asio::awaitable<void> relay(forwarding& f) {
  auto head = co_await readResponseHead(f);
  f.headerArrived = true;
  f.conn->setReadDeadline(clock::time_point::max());
  if (!head) {
    f.failure = head.error().text;
  } else if (f.res->get().result() == http::status::switching_protocols) {
    co_await startUpgrade(f);
  } else {
    co_await relayResponse(f);
  }
  // The exchange is over: a request body still on its way, or the watch, ends here.
  stopPumping(f);
}

}  // namespace vesk::detail
