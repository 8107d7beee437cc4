/*
 * Tests the networking entry points: splitting host:port text, dialling TCP with a time-out,
 * classifying accept errors, the accept loop's retries and shutdown, and formatting endpoints. The
 * dial tests run against real loopback listeners: one that accepts, a port with no listener, and a
 * listener whose accept queue is kept full. The accept loop test starves the process of file
 * descriptors so accepts fail, checks the logged back-off delays, then restores the limit and
 * expects the pending connection to be accepted. Asynchronous tests run under runUnderDeadline;
 * the descriptor test also captures log output through logCapture.
 */
#include "net/accept_loop.hpp"
#include "net/dial.hpp"
#include "net/listen.hpp"

#include "support/run_under_deadline.hpp"
#include "support/log_capture.hpp"
#include "support/test_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <unistd.h>

namespace vesk::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Brackets around an IPv6 host are stripped, an empty host or empty port is accepted, and a
// missing colon or several unbracketed colons fail with text prefixed by "address <input>: ".
TEST(splitHostPort, cases) {
  struct {
    std::string in, host, port, error;
  } const cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"127.0.0.1:7000", "127.0.0.1", "7000", ""},
      {"[::1]:7000", "::1", "7000", ""},
      {":7000", "", "7000", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
  };
  for (auto const& c : cases) {
    auto got = splitHostPort(c.in);
    if (!c.error.empty()) {
      // For failing inputs only the error text is compared; host and port are not checked.
      EXPECT_TRUE(!got && got.error().text == c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

// Binds port 0 so the system picks a free port, and returns it once the acceptor is destroyed at
// return, leaving that port with no listener.
unsigned short closedPort() {
  asio::io_context io;
  tcp::acceptor a{io, {asio::ip::make_address("127.0.0.1"), 0}};
  return a.local_endpoint().port();
}

asio::awaitable<void> dialsAndFails() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener{ex, {asio::ip::make_address("127.0.0.1"), 0}};
  auto const port = std::to_string(listener.local_endpoint().port());
  // Both a numeric address and one needing name resolution must connect, and dialTCP must have set
  // TCP_NODELAY on each socket.
  for (std::string addr : {"127.0.0.1:" + port, "localhost:" + port}) {
    auto [ec, s] = co_await dialTCP(ex, addr, 2s);
    EXPECT_FALSE(ec) << addr << ": " << ec.message();
    tcp::no_delay nd;
    s.get_option(nd);
    EXPECT_TRUE(nd.value()) << addr;
  }
  auto [rec, rs] = co_await dialTCP(ex, "127.0.0.1:" + std::to_string(closedPort()), 2s);
  EXPECT_EQ(rec, asio::error::connection_refused);
  // Parse failures from dialTCP carry only the reason, without the "address <input>: " prefix that
  // splitHostPort's error text has.
  auto [pec, ps] = co_await dialTCP(ex, "no-port-here", 2s);
  EXPECT_EQ(pec.message(), "missing port in address");
  auto [cec, cs] = co_await dialTCP(ex, "::1:80", 2s);
  EXPECT_EQ(cec.message(), "too many colons in address");
}

TEST(dialTCP, connectsWithNoDelayAndReportsRefusal) {
  test::runUnderDeadline(dialsAndFails());
}

// A listener with a full accept queue drops new connection attempts, so a dial to it can only
// end by its time-out.
asio::awaitable<void> timesOut() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener{ex};
  tcp::endpoint const ep{asio::ip::make_address("127.0.0.1"), 0};
  listener.open(ep.protocol());
  listener.bind(ep);
  // A backlog of 0 can still admit a few connections, so the loop dials up to 16 times and keeps
  // each connected socket in queued, which keeps the queue full until one dial times out; 290 ms
  // to 1500 ms brackets the 300 ms time-out.
  listener.listen(0);
  auto const addr = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  std::vector<tcp::socket> queued;
  bool timedOut = false;
  for (int i = 0; i < 16 && !timedOut; ++i) {
    auto const start = clock::now();
    auto [ec, s] = co_await dialTCP(ex, addr, 300ms);
    if (ec == asio::error::timed_out) {
      timedOut = true;
      auto const took = clock::now() - start;
      EXPECT_GE(took, 290ms);
      EXPECT_LT(took, 1500ms);
    } else {
      EXPECT_FALSE(ec) << ec.message();
      queued.push_back(std::move(s));
    }
  }
  EXPECT_TRUE(timedOut);
}

TEST(dialTCP, givesUpAfterItsTimeout) {
  test::runUnderDeadline(timesOut());
}

// Running out of descriptors, buffers or memory, aborted connections, interrupts, try_again and
// EPROTO count as temporary; operation_aborted, which closing the listener produces, and errors of
// a bad listener do not.
TEST(acceptLoop, temporaryErrors) {
  namespace err = asio::error;
  auto const& sys = boost::system::system_category();
  for (error_code ec : {error_code(err::no_descriptors), error_code(ENFILE, sys),
                        error_code(err::no_buffer_space), error_code(err::no_memory),
                        error_code(err::connection_aborted), error_code(err::interrupted),
                        error_code(err::try_again), error_code(EPROTO, sys)}) {
    EXPECT_TRUE(isTemporaryAcceptError(ec)) << ec.message();
  }
  for (error_code ec : {error_code(err::operation_aborted), error_code(err::bad_descriptor),
                        error_code(err::invalid_argument), error_code(err::not_socket)}) {
    EXPECT_FALSE(isTemporaryAcceptError(ec)) << ec.message();
  }
}

// ended stays empty while the loop runs, so has_value tells whether it has returned.
struct loopOutcome {
  int accepted = 0;
  std::optional<error_code> ended;
};

// Each accepted socket is counted and dropped; the loop's return value is the error that ended it.
asio::awaitable<void> runLoop(tcp::acceptor& listener, loopOutcome& out) {
  std::function<void(tcp::socket)> onAccept = [&out](tcp::socket) { ++out.accepted; };
  out.ended = co_await acceptLoop(listener, onAccept, "test accept");
}

// Out of file descriptors, the loop logs and retries, and accepts once descriptors are free;
// closing the listener ends it with that error.
asio::awaitable<void> survivesDescriptorExhaustion(test::logCapture& log) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener{ex, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket client{ex};
  co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);

  // dup(0) returns the lowest free descriptor number; closing it again and setting the soft limit
  // to that number makes every new descriptor, including an accepted socket, fail. The client
  // connected beforehand, so a connection is already waiting.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int const lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ::setrlimit(RLIMIT_NOFILE, &tight);

  loopOutcome out;
  asio::co_spawn(ex, runLoop(listener, out), asio::detached);
  // Waits for two log lines from the loop, the first two failed accepts, and then restores the
  // limit so the next retry can succeed.
  bool const retried = co_await log.waitFor("test accept: ", 2s, 2);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(retried);
  // Each of the first two back-off delays, 100 ms and then 200 ms, is logged exactly once.
  EXPECT_EQ(log.count("; retrying in 100ms"), 1u);
  EXPECT_EQ(log.count("; retrying in 200ms"), 1u);
  std::function<bool()> accepted = [&out] { return out.accepted == 1; };
  bool const gotIt = co_await test::eventually(accepted, 2s);
  EXPECT_TRUE(gotIt);
  EXPECT_FALSE(out.ended.has_value());

  // Closing the listener must end the loop with operation_aborted.
  listener.close();
  std::function<bool()> ended = [&out] { return out.ended.has_value(); };
  bool const stopped = co_await test::eventually(ended, 2s);
  EXPECT_TRUE(stopped);
  if (stopped) {
    EXPECT_EQ(*out.ended, asio::error::operation_aborted);
  }
}

TEST(acceptLoop, retriesWhenOutOfDescriptorsAndEndsWithTheListener) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's runtime opens files of its own; with every descriptor taken it aborts
  // silently, so exhaustion can only be tested in builds without it.
  GTEST_SKIP() << "needs spare descriptors under AddressSanitizer";
#endif
  test::logCapture log;
  test::runUnderDeadline(survivesDescriptorExhaustion(log));
}

// IPv6 addresses are bracketed, and an IPv4-mapped IPv6 address is printed as plain IPv4.
TEST(endpointText, formsOfAddresses) {
  EXPECT_EQ(endpointText({asio::ip::make_address("127.0.0.1"), 7000}), "127.0.0.1:7000");
  EXPECT_EQ(endpointText({asio::ip::make_address("::1"), 7000}), "[::1]:7000");
  EXPECT_EQ(endpointText({asio::ip::make_address("::ffff:10.0.0.1"), 80}), "10.0.0.1:80");
}

}  // namespace
}  // namespace vesk::net
