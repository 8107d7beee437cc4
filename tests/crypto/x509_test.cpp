#include "crypto/x509.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

namespace vesk::crypto {
namespace {

using namespace std::chrono_literals;

struct x509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

x509Ptr readCert(std::string const& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  x509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Seconds since the epoch of a certificate time, UTCTime and GeneralizedTime alike.
std::time_t epochOf(ASN1_TIME const* t) {
  std::tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
  return timegm(&parts);
}

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  parts.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

std::string cnOf(X509_NAME* name) {
  char text[128] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
  return text;
}

TEST(makeSelfSignedCert, hasExactlyTheFieldsOfAControlCertificate) {
  auto now = utc(2026, 12, 15, 5, 9, 14) + 123456789ns;
  auto pems = makeSelfSignedCert("vesk-control", now);
  ASSERT_TRUE(pems) << pems.error().text;
  auto cert = readCert(pems->certPem);
  ASSERT_NE(cert, nullptr);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  std::uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
  EXPECT_EQ(
      serial,
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));

  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(cnOf(subject), "vesk-control");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  EXPECT_EQ(epochOf(X509_get0_notBefore(cert.get())),
            std::chrono::system_clock::to_time_t(utc(2026, 12, 15, 4, 9, 14)));
  EXPECT_EQ(epochOf(X509_get0_notAfter(cert.get())),
            std::chrono::system_clock::to_time_t(utc(2036, 12, 15, 5, 9, 14)));

  EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
  int ku = X509_get_ext_by_NID(cert.get(), NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), ku)), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            std::uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), std::uint32_t{XKU_SSL_SERVER});
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), -1);

  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
}

TEST(makeSelfSignedCert, keyIsSec1PemOfTheCertificatesKey) {
  auto pems = makeSelfSignedCert("vesk-control", std::chrono::system_clock::now());
  ASSERT_TRUE(pems) << pems.error().text;
  EXPECT_EQ(pems->keyPem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_NE(pems->keyPem.find("-----END EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(pems->certPem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_TRUE(parseCertPair(pems->certPem, pems->keyPem));
}

TEST(makeSelfSignedCert, tenCalendarYearsFromALeapDayAndPast2049) {
  struct testCase {
    std::chrono::system_clock::time_point now, wantNotAfter;
  };
  testCase const cases[] = {
      {utc(2024, 2, 29, 12, 0, 0), utc(2034, 3, 1, 12, 0, 0)},
      {utc(2045, 6, 1, 0, 30, 0), utc(2055, 6, 1, 0, 30, 0)},
  };
  for (auto const& c : cases) {
    auto pems = makeSelfSignedCert("x", c.now);
    ASSERT_TRUE(pems) << pems.error().text;
    auto cert = readCert(pems->certPem);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(epochOf(X509_get0_notAfter(cert.get())),
              std::chrono::system_clock::to_time_t(c.wantNotAfter));
  }
}

// The key in the other encodings an operator's own files may use.
struct otherKeyForms {
  std::string pkcs8Pem, der, withParameters, encrypted;
};

otherKeyForms reencode(std::string const& sec1Pem) {
  BIO* in = BIO_new_mem_buf(sec1Pem.data(), static_cast<int>(sec1Pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  auto text = [](auto write) {
    BIO* out = BIO_new(BIO_s_mem());
    write(out);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(out);
    return s;
  };
  otherKeyForms forms;
  forms.pkcs8Pem = text(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  forms.der = text([&](BIO* b) { i2d_PrivateKey_bio(b, key); });
  forms.withParameters =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + sec1Pem;
  char pass[] = "secret";
  forms.encrypted = text([&](BIO* b) {
    PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
  });
  EVP_PKEY_free(key);
  return forms;
}

TEST(parseCertPair, acceptsTheKeyInEveryUnencryptedEncoding) {
  auto pems = makeSelfSignedCert("vesk-control", std::chrono::system_clock::now());
  ASSERT_TRUE(pems);
  auto forms = reencode(pems->keyPem);
  for (auto const& key : {pems->keyPem, forms.pkcs8Pem, forms.der, forms.withParameters}) {
    auto pair = parseCertPair(pems->certPem, key);
    ASSERT_TRUE(pair) << pair.error().text;
    EXPECT_EQ(pair->keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  }
  // An encrypted key never prompts for a pass phrase; it just does not load.
  auto encrypted = parseCertPair(pems->certPem, forms.encrypted);
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().text.rfind("parse private key: ", 0), 0u);
}

TEST(parseCertPair, keepsEveryCertificateOfAChainInOrder) {
  auto first = makeSelfSignedCert("first", std::chrono::system_clock::now());
  auto second = makeSelfSignedCert("second", std::chrono::system_clock::now());
  ASSERT_TRUE(first && second);
  // Blocks of other types between the certificates are skipped.
  std::string chain =
      first->certPem + "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n" + second->certPem;
  auto pair = parseCertPair(chain, first->keyPem);
  ASSERT_TRUE(pair) << pair.error().text;
  ASSERT_EQ(pair->chainDer.size(), 2u);
  EXPECT_EQ(pair->chainPem, first->certPem + second->certPem);
  auto leaf = readCert(first->certPem);
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf.get(), &der);
  EXPECT_EQ(pair->chainDer[0], std::vector<unsigned char>(der, der + n));
  OPENSSL_free(der);
}

TEST(parseCertPair, refusesWhatDoesNotLoad) {
  auto a = makeSelfSignedCert("a", std::chrono::system_clock::now());
  auto b = makeSelfSignedCert("b", std::chrono::system_clock::now());
  ASSERT_TRUE(a && b);
  std::string cutCert = a->certPem.substr(0, a->certPem.size() / 2);
  struct testCase {
    char const* name;
    std::string cert, key, wantPrefix;
  };
  testCase const cases[] = {
      {"key of another certificate", a->certPem, b->keyPem,
       "private key does not match certificate"},
      {"second certificate's key", b->certPem + a->certPem, a->keyPem,
       "private key does not match certificate"},
      {"empty certificate file", "", a->keyPem, "read certificate PEM: no CERTIFICATE block"},
      {"key where the certificate belongs", a->keyPem, a->keyPem,
       "read certificate PEM: no CERTIFICATE block"},
      {"truncated certificate", cutCert, a->keyPem, "read certificate PEM: "},
      {"certificate block of junk",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", a->keyPem,
       "parse certificate: "},
      {"empty key file", a->certPem, "", "parse private key: "},
      {"key file of junk", a->certPem, "not a key", "parse private key: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = parseCertPair(c.cert, c.key);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().text.rfind(c.wantPrefix, 0), 0u) << pair.error().text;
  }
}

}  // namespace
}  // namespace vesk::crypto
