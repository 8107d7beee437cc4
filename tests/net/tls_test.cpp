/*
 * Tests the TLS contexts and the client-side certificate pin check. makePair creates a fresh
 * self-signed certificate, optionally with extra PEM appended to its chain, and sha256HexOf
 * computes the expected fingerprint from a certificate's DER bytes. handshake starts a loopback
 * server and client on a fresh io_context and returns the client's result, and the pinCheck passed
 * to it records whether the server certificate was accepted and, if not, the mismatch text. The
 * tests cover fingerprint forms, a wrong fingerprint, pinning only the leaf certificate, insecure
 * mode, and a client with no check.
 */
#include "net/tls.hpp"

#include "support/fingerprint_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>

namespace vesk::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
// Completion token that returns each result, error code first, as a tuple instead of throwing.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// extraChainPem is appended after the new certificate, so chainDer[0] is the leaf and any later
// entries come from the extra PEM.
crypto::certPair makePair(std::string_view name, std::string_view extraChainPem = {}) {
  auto pems = crypto::makeSelfSignedCert(name, std::chrono::system_clock::now());
  EXPECT_TRUE(pems);
  auto pair = crypto::parseCertPair(pems->certPem + std::string(extraChainPem), pems->keyPem);
  EXPECT_TRUE(pair);
  return *pair;
}

// Hashes the DER with SHA-256 and writes two lowercase hex digits per byte, high nibble first,
// giving 64 characters; for example byte 0xA3 becomes "a3".
std::string sha256HexOf(std::vector<unsigned char> const& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  EXPECT_EQ(EVP_Q_digest(nullptr, "SHA256", nullptr, der.data(), der.size(), md, &n), 1);
  std::string hex;
  for (std::size_t i = 0; i < n; ++i) {
    hex += "0123456789abcdef"[md[i] >> 4];
    hex += "0123456789abcdef"[md[i] & 15];
  }
  return hex;
}

// Each side stores its result once it finishes; an empty optional means that side never got that
// far.
struct outcome {
  std::optional<error_code> server, client;
};

asio::awaitable<void> serveOne(tcp::acceptor& listener, ssl::context& ctx, outcome& out) {
  auto [ec, sock] = co_await listener.async_accept(awaitTuple);
  if (ec) {
    out.server = ec;
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(sock), ctx);
  auto [handshakeEc] = co_await stream.async_handshake(ssl::stream_base::server, awaitTuple);
  out.server = handshakeEc;
}

// The pin check is installed before the handshake so it runs during it; with a null check the
// client handshakes with the context alone.
asio::awaitable<void> connectOne(tcp::endpoint to, ssl::context& ctx, pinCheck* check,
                                 outcome& out) {
  ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, ctx);
  auto [ec] = co_await stream.next_layer().async_connect(to, awaitTuple);
  if (ec) {
    out.client = ec;
    co_return;
  }
  if (check != nullptr) {
    installPinCheck(stream, *check);
  }
  auto [handshakeEc] = co_await stream.async_handshake(ssl::stream_base::client, awaitTuple);
  out.client = handshakeEc;
}

// One handshake over loopback, bounded by a deadline; returns the client's result.
error_code handshake(crypto::certPair const& serverPair, pinCheck* check) {
  // Declared before the io_context, so that coroutine frames it destroys never outlive them.
  auto serverCtx = makeServerTLSContext(serverPair);
  EXPECT_TRUE(serverCtx);
  auto clientCtx = makeClientTLSContext();
  outcome out;
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, serveOne(listener, *serverCtx, out), asio::detached);
  asio::co_spawn(io, connectOne(listener.local_endpoint(), clientCtx, check, out), asio::detached);
  // run_for bounds the exchange at 20 s; a client that never finished is reported as timed_out.
  io.run_for(std::chrono::seconds{20});
  EXPECT_TRUE(out.server.has_value() && out.client.has_value()) << "handshake did not finish";
  return out.client.value_or(asio::error::timed_out);
}

// Colons are removed and letters lower-cased; input of only colons gives an empty string.
TEST(normalizeFingerprint, dropsColonsAndLowerCases) {
  EXPECT_EQ(normalizeFingerprint("AB:cd:0F"), "abcd0f");
  EXPECT_EQ(normalizeFingerprint("abcd"), "abcd");
  EXPECT_EQ(normalizeFingerprint(":::"), "");
}

TEST(tlsContexts, lowestVersionIsTLS12) {
  auto server = makeServerTLSContext(makePair("vesk-control"));
  ASSERT_TRUE(server);
  auto client = makeClientTLSContext();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(server->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(client.native_handle()), TLS1_2_VERSION);
}

// Pairing a's certificate with b's key must fail, and the error text must begin with "load private
// key: "; rfind at position 0 is a prefix test.
TEST(tlsContexts, serverRefusesAKeyOfAnotherCertificate) {
  auto a = makePair("a");
  auto b = makePair("b");
  a.keyPem = b.keyPem;
  auto ctx = makeServerTLSContext(a);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().text.rfind("load private key: ", 0), 0u);
}

// The same fingerprint is given lowercase and as upper case with colons; both must pass.
TEST(pinCheck, theRightFingerprintInEitherFormIsAccepted) {
  auto pair = makePair("vesk-control");
  std::string fp = sha256HexOf(pair.chainDer[0]);
  for (std::string const& given : {fp, test::upperWithColons(fp)}) {
    SCOPED_TRACE(given);
    pinCheck check(given);
    EXPECT_EQ(handshake(pair, &check), error_code{});
    EXPECT_TRUE(check.accepted());
    EXPECT_EQ(check.mismatch(), "");
  }
}

TEST(pinCheck, aWrongFingerprintFailsTheHandshakeWithGotAndWant) {
  auto pair = makePair("vesk-control");
  std::string fp = sha256HexOf(pair.chainDer[0]);
  // Replaces the last of the 64 hex digits with a different digit, so wrong differs from fp in
  // exactly one place.
  std::string wrong = fp.substr(0, 63) + (fp[63] == '0' ? "1" : "0");
  for (std::string const& given : {wrong, test::upperWithColons(wrong)}) {
    SCOPED_TRACE(given);
    pinCheck check(given);
    EXPECT_NE(handshake(pair, &check), error_code{});
    EXPECT_FALSE(check.accepted());
    // got is the server's real fingerprint and want is the given one in lowercase without colons,
    // even when it was given upper-cased with colons.
    EXPECT_EQ(check.mismatch(),
              "server certificate fingerprint mismatch:\n  got  " + fp + "\n  want " + wrong);
  }
}

// With a two-certificate chain, only the leaf's fingerprint passes; pinning the second certificate
// fails and the mismatch still reports the leaf as got.
TEST(pinCheck, onlyTheServersOwnCertificateIsPinned) {
  auto extra = makePair("issuer");
  auto pair = makePair("vesk-control", extra.chainPem);
  ASSERT_EQ(pair.chainDer.size(), 2u);
  std::string leaf = sha256HexOf(pair.chainDer[0]);

  pinCheck good(leaf);
  EXPECT_EQ(handshake(pair, &good), error_code{});

  pinCheck second(sha256HexOf(pair.chainDer[1]));
  EXPECT_NE(handshake(pair, &second), error_code{});
  EXPECT_NE(second.mismatch().find("got  " + leaf + "\n"), std::string::npos);
}

// With the second argument true, any value, even an empty string, is accepted.
TEST(pinCheck, insecureAcceptsAnyCertificate) {
  auto pair = makePair("anything");
  for (std::string const& given : {std::string("00"), std::string()}) {
    pinCheck check(given, true);
    EXPECT_EQ(handshake(pair, &check), error_code{});
    EXPECT_TRUE(check.accepted());
  }
}

// With no pin check installed, the handshake against a self-signed server fails.
TEST(pinCheck, withoutACheckTheClientTrustsNothing) {
  EXPECT_NE(handshake(makePair("vesk-control"), nullptr), error_code{});
}

}  // namespace
}  // namespace vesk::net
