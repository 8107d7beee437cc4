#pragma once
// X.509 and PEM for the control connection: a P-256 key with a self-signed server certificate,
// and a certificate chain with its private key loaded from PEM text. OpenSSL stays inside the
// .cpp; every function is safe from any thread.

#include "common/result.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::crypto {

// A certificate chain and its private key, as the TLS layer loads them. The key text lives in
// memory only: it is never printed or logged.
struct certPair {
  std::vector<std::vector<unsigned char>> chainDer;  // the first is the server's own certificate
  std::string chainPem;                              // every certificate as a "CERTIFICATE" block
  std::string keyPem;                                // the private key as a PKCS #8 PEM block
};

// The two PEM texts of a newly made certificate: one "CERTIFICATE" block, and the key as one
// "EC PRIVATE KEY" block (SEC 1).
struct pemPair {
  std::string certPem;
  std::string keyPem;
};

// A new P-256 key and a certificate signed by it (ECDSA with SHA-256) whose subject and issuer
// are only the common name; serial = `now` in nanoseconds since the epoch; valid from `now` minus
// one hour to `now` plus ten calendar years; key usage digital signature and key encipherment,
// extended key usage server authentication; no alternative names, no basic constraints.
result<pemPair> makeSelfSignedCert(std::string_view commonName,
                                   std::chrono::system_clock::time_point now);

// Every "CERTIFICATE" block of certText (other blocks are skipped; at least one is needed) and
// the private key of keyText (PEM in the SEC 1, PKCS #1 or PKCS #8 form, or DER), which must
// belong to the first certificate.
result<certPair> parseCertPair(std::string_view certText, std::string_view keyText);

}  // namespace vesk::crypto
