/*
 * Makes a P-256 key with a self-signed certificate, and turns PEM or DER input into the chain and
 * key texts the TLS layer loads. Each OpenSSL object is held by a unique_ptr with its matching
 * free call, so every early return releases what was made. Each step's failure carries the step's
 * name and the earliest queued OpenSSL error. The two public entry points clear this thread's
 * error queue first, so a stale entry from unrelated work is not reported.
 */
#include "crypto/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace vesk::crypto {

namespace {

// The release function is a template argument, so the deleter carries no state and each alias
// names its own free call.
template <auto release>
struct releaser {
  template <class T>
  void operator()(T* p) const {
    release(p);
  }
};

using bioPtr = std::unique_ptr<BIO, releaser<BIO_free_all>>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, releaser<EVP_PKEY_free>>;
using x509Ptr = std::unique_ptr<X509, releaser<X509_free>>;
using extensionPtr = std::unique_ptr<X509_EXTENSION, releaser<X509_EXTENSION_free>>;
using encoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, releaser<OSSL_ENCODER_CTX_free>>;

// Memory that OpenSSL allocated for us (PEM names, headers, block bytes).
struct opensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using opensslText = std::unique_ptr<char, opensslFree>;
using opensslBytes = std::unique_ptr<unsigned char, opensslFree>;

// The earliest entry of this thread's OpenSSL error queue (it names the root cause); the queue
// is emptied so that a later failure does not report a stale entry.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown error";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

failure sslFailure(std::string const& what) {
  return fail(what + ": " + opensslError());
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data returns the length written so far and points data at those bytes; an empty
  // BIO gives an empty string.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// now + ten calendar years, as the UTC calendar has it; 29 February becomes 1 March when the
// target year has no leap day.
std::time_t tenYearsLater(std::time_t now) {
  std::tm parts{};
  gmtime_r(&now, &parts);
  parts.tm_year += 10;
  return timegm(&parts);
}

bool setSerialAndNames(X509* cert, std::string_view commonName,
                       std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Clamped to at least 1 so that a clock at or before the epoch still yields a positive serial;
  // 1.5 s after the epoch gives 1500000000.
  auto serial = static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 1));
  X509_NAME* name = X509_get_subject_name(cert);
  auto const* cn = reinterpret_cast<unsigned char const*>(commonName.data());
  // The subject holds only the CN, and the same name object becomes the issuer, which makes the
  // certificate self-issued; && stops at the first failing call.
  return ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn,
                                    static_cast<int>(commonName.size()), -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1;
}

bool setValidity(X509* cert, std::chrono::system_clock::time_point now) {
  std::time_t made = std::chrono::system_clock::to_time_t(now);
  // The hour of backdating lets a peer whose clock runs up to an hour behind still accept the
  // certificate.
  std::time_t notBefore = std::chrono::system_clock::to_time_t(now - std::chrono::hours{1});
  return ASN1_TIME_set(X509_getm_notBefore(cert), notBefore) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert), tenYearsLater(made)) != nullptr;
}

bool addExtension(X509* cert, int nid, char const* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject in the context; with no config database attached,
  // the value string must be self-contained.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  extensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

result<x509Ptr> buildCert(std::string_view commonName, std::chrono::system_clock::time_point now,
                          EVP_PKEY* key) {
  x509Ptr cert(X509_new());
  bool built =
      cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      setSerialAndNames(cert.get(), commonName, now) && setValidity(cert.get(), now) &&
      X509_set_pubkey(cert.get(), key) == 1 &&
      addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
      addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  if (!built) {
    return sslFailure("build certificate");
  }
  // Signing comes last because the signature covers every field set before it; X509_sign returns
  // the signature size, so 0 or less is a failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return sslFailure("sign certificate");
  }
  return cert;
}

result<std::string> certToPem(X509* cert) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return sslFailure("encode certificate");
  }
  return result<std::string>(boost::system::in_place_value, bioText(bio.get()));
}

// The SEC 1 form ("EC PRIVATE KEY") is what the key file holds.
result<std::string> keyToSec1Pem(EVP_PKEY* key) {
  // "type-specific" selects the key type's own structure, which for an EC key is SEC 1; a count of
  // zero encoders means nothing matched this key.
  encoderPtr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return sslFailure("encode private key");
  }
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) {
    return sslFailure("encode private key");
  }
  std::string text(reinterpret_cast<char*>(data), size);
  // The encoder's buffer is wiped before it is freed.
  OPENSSL_clear_free(data, size);
  return result<std::string>(boost::system::in_place_value, std::move(text));
}

// The in-memory form handed to the TLS layer; a secure-memory BIO wipes its buffer when freed.
result<std::string> keyToPkcs8Pem(EVP_PKEY* key) {
  bioPtr bio(BIO_new(BIO_s_secmem()));
  // No cipher and no pass phrase, so the output is an unencrypted PKCS #8 "PRIVATE KEY" block.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslFailure("encode private key");
  }
  return result<std::string>(boost::system::in_place_value, bioText(bio.get()));
}

bool isEndOfInput(unsigned long code) {
  // PEM_read_bio reports a missing start line once no further block remains, which here is the
  // normal end of input.
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

// The DER bytes of every "CERTIFICATE" block, in file order; each must parse as a certificate.
result<std::vector<std::vector<unsigned char>>> readCertBlocks(std::string_view text) {
  bioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<std::vector<unsigned char>> blocks;
  // If BIO_new_mem_buf fails, the loop is skipped and the call ends in the no-block failure below.
  while (bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
      // The last queued error is the one PEM_read_bio just raised; on a normal end it is cleared
      // so it cannot surface in a later report.
      if (!isEndOfInput(ERR_peek_last_error())) {
        return sslFailure("read certificate PEM");
      }
      ERR_clear_error();
      break;
    }
    // Ownership is taken right after the read, so every continue and return below frees name,
    // header and data.
    opensslText nameOwner(name), headerOwner(header);
    opensslBytes dataOwner(data);
    if (std::strcmp(name, "CERTIFICATE") != 0) {
      continue;
    }
    unsigned char const* cursor = data;
    x509Ptr cert(d2i_X509(nullptr, &cursor, size));
    // The DER must be consumed exactly; any bytes left after the certificate reject the block.
    if (!cert || cursor != data + size) {
      return sslFailure("parse certificate");
    }
    blocks.emplace_back(data, data + size);
  }
  if (blocks.empty()) {
    return fail("read certificate PEM: no CERTIFICATE block found");
  }
  return blocks;
}

// Never asks for a pass phrase: an encrypted key simply fails to load.
int noPassPhrase(char*, int, int, void*) {
  return -1;
}

result<pkeyPtr> readPrivateKey(std::string_view text) {
  bioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  pkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr) : nullptr);
  // DER is tried only when the text has no PEM header. Clearing the queue first makes a DER
  // failure report its own error instead of the PEM one.
  if (!key && text.find("-----BEGIN") == std::string_view::npos) {
    ERR_clear_error();
    auto const* cursor = reinterpret_cast<unsigned char const*>(text.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(text.size())));
  }
  if (!key) {
    return sslFailure("parse private key");
  }
  return key;
}

result<std::string> chainToPem(std::vector<std::vector<unsigned char>> const& chain) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  for (auto const& der : chain) {
    // Each block is written with an empty header, which gives plain "CERTIFICATE" blocks in chain
    // order.
    if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(),
                              static_cast<long>(der.size())) <= 0) {
      return sslFailure("encode certificate");
    }
  }
  return result<std::string>(boost::system::in_place_value, bioText(bio.get()));
}

}  // namespace

result<pemPair> makeSelfSignedCert(std::string_view commonName,
                                   std::chrono::system_clock::time_point now) {
  ERR_clear_error();
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    return sslFailure("generate P-256 key");
  }
  auto cert = buildCert(commonName, now, key.get());
  if (!cert) {
    return cert.error();
  }
  auto certPem = certToPem(cert->get());
  if (!certPem) {
    return certPem.error();
  }
  auto keyPem = keyToSec1Pem(key.get());
  if (!keyPem) {
    return keyPem.error();
  }
  return pemPair{std::move(*certPem), std::move(*keyPem)};
}

result<certPair> parseCertPair(std::string_view certText, std::string_view keyText) {
  ERR_clear_error();
  auto chain = readCertBlocks(certText);
  if (!chain) {
    return chain.error();
  }
  auto key = readPrivateKey(keyText);
  if (!key) {
    return key.error();
  }
  // The chain holds at least one block here; the first is parsed again because readCertBlocks
  // keeps only DER bytes.
  unsigned char const* cursor = chain->front().data();
  x509Ptr leaf(d2i_X509(nullptr, &cursor, static_cast<long>(chain->front().size())));
  // X509_check_private_key compares the key with the certificate's public key; the queue is
  // cleared so that this fixed message replaces OpenSSL's text.
  if (!leaf || X509_check_private_key(leaf.get(), key->get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match certificate");
  }
  auto chainPem = chainToPem(*chain);
  if (!chainPem) {
    return chainPem.error();
  }
  // The key leaves in PKCS #8 form, whatever form it was read in.
  auto keyPem = keyToPkcs8Pem(key->get());
  if (!keyPem) {
    return keyPem.error();
  }
  return certPair{std::move(*chain), std::move(*chainPem), std::move(*keyPem)};
}

}  // namespace vesk::crypto
