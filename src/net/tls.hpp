#pragma once
// TLS for the control connection. The server presents its one certificate; the client checks no
// certificate authority or host name but pins the server's certificate by its SHA-256
// fingerprint during the handshake (or, when insecure, accepts any certificate).

#include "common/result.hpp"
#include "crypto/x509.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include <string>
#include <string_view>

namespace vesk::net {

// TLS 1.2 at least, the pair's chain and key, no client certificate asked for.
result<boost::asio::ssl::context> makeServerTLSContext(crypto::certPair const& pair);

// TLS 1.2 at least, peer verification on and no certificate authority to trust: every
// connection must install a pinCheck, which alone decides whether the server is accepted.
boost::asio::ssl::context makeClientTLSContext();

// The configured fingerprint as compared: every ":" removed, then lower-cased.
std::string normalizeFingerprint(std::string_view fingerprint);

// The certificate check of one client connection. The caller owns it and keeps it alive until
// the handshake has finished; it runs on the thread that performs the handshake. After a failed
// handshake, mismatch() holds the text to report in place of OpenSSL's own.
class pinCheck {
 public:
  // Pins the fingerprint (normalised here); with insecure, any certificate is accepted.
  explicit pinCheck(std::string_view fingerprint, bool insecure = false);

  // The verification callback: OpenSSL calls it for each certificate of the presented chain.
  bool verify(bool preverified, boost::asio::ssl::verify_context& ctx);

  // "server certificate fingerprint mismatch:\n  got  <hex>\n  want <hex>", or empty.
  std::string const& mismatch() const { return mismatch_; }
  // Whether the server's certificate was seen and accepted.
  bool accepted() const { return accepted_; }

 private:
  std::string expected_;
  bool insecure_;
  bool accepted_ = false;
  std::string mismatch_;
};

// Installs the check on an Asio TLS stream before its handshake. The stream holds only a
// pointer: `check` must outlive the handshake.
template <class TLSStream>
void installPinCheck(TLSStream& stream, pinCheck& check) {
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback([c = &check](bool preverified, boost::asio::ssl::verify_context& ctx) {
    return c->verify(preverified, ctx);
  });
}

}  // namespace vesk::net
