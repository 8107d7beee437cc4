#include "net/tls.hpp"

#include "common/text.hpp"
#include "crypto/digest.hpp"

#include <boost/asio/buffer.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace vesk::net {

namespace ssl = boost::asio::ssl;

namespace {

// SHA-256 of the certificate's DER bytes as lower-case hex; empty when it cannot be encoded.
std::string derFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  int size = i2d_X509(cert, &der);
  if (size <= 0) {
    return {};
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  return crypto::sha256Hex({der, static_cast<std::size_t>(size)});
}

void setMinimumTLS12(ssl::context& ctx) {
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error("TLS: cannot set the lowest protocol version");
  }
}

}  // namespace

result<ssl::context> makeServerTLSContext(crypto::certPair const& pair) {
  ssl::context ctx(ssl::context::tls_server);
  setMinimumTLS12(ctx);
  boost::system::error_code ec;
  ctx.use_certificate_chain(boost::asio::buffer(pair.chainPem), ec);
  if (ec) {
    return fail("load certificate chain: " + ec.message());
  }
  // Also checks that the key belongs to the first certificate.
  ctx.use_private_key(boost::asio::buffer(pair.keyPem), ssl::context::pem, ec);
  if (ec) {
    return fail("load private key: " + ec.message());
  }
  ctx.set_verify_mode(ssl::verify_none);
  return ctx;
}

ssl::context makeClientTLSContext() {
  ssl::context ctx(ssl::context::tls_client);
  setMinimumTLS12(ctx);
  // No trust store is loaded: without a pinCheck every server certificate is refused.
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

std::string normalizeFingerprint(std::string_view fingerprint) {
  std::string plain;
  plain.reserve(fingerprint.size());
  for (char ch : fingerprint) {
    if (ch != ':') {
      plain.push_back(ch);
    }
  }
  return lowerASCII(plain);
}

pinCheck::pinCheck(std::string_view fingerprint, bool insecure)
    : expected_(normalizeFingerprint(fingerprint)), insecure_(insecure) {}

bool pinCheck::verify(bool /*preverified*/, ssl::verify_context& ctx) {
  // Chain and host name are deliberately not verified: the pin alone decides, so OpenSSL's own
  // verdict (always a failure without a trust store) is ignored.
  if (insecure_) {
    accepted_ = true;
    return true;
  }
  // The certificate being verified is the server's own one, whatever the depth of this call.
  X509* leaf = X509_STORE_CTX_get0_cert(ctx.native_handle());
  std::string got = leaf != nullptr ? derFingerprint(leaf) : std::string();
  if (got.empty() || got != expected_) {
    accepted_ = false;
    mismatch_ = "server certificate fingerprint mismatch:\n  got  " + got + "\n  want " + expected_;
    return false;
  }
  accepted_ = true;
  return true;
}

}  // namespace vesk::net
