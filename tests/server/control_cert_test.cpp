#include "server/control_cert.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string readFile(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(fs::path const& p, std::string const& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

unsigned modeOf(fs::path const& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

// A fresh directory per test, removed with everything in it; the umask is made strict so that
// modes that depend on it show up.
class controlCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk-cert-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    oldMask_ = ::umask(077);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(root_);
  }

  fs::path root_;
  mode_t oldMask_ = 0;
};

// SHA-256 of the DER of the file's first certificate, computed without the code under test.
std::string firstCertDigest(fs::path const& certFile) {
  std::string pem = readFile(certFile);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  EVP_Digest(der, static_cast<std::size_t>(n), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  std::string hex;
  char const digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < mdLen; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

TEST_F(controlCertTest, firstStartCreatesDirectoryAndFilesWithExactModes) {
  auto dir = root_ / "deep" / "state";
  auto made = loadOrCreateCert(dir);
  ASSERT_TRUE(made) << made.error().text;

  EXPECT_EQ(modeOf(root_ / "deep"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "control-cert.pem"), 0644u);
  EXPECT_EQ(modeOf(dir / "control-key.pem"), 0600u);
  EXPECT_EQ(readFile(dir / "control-key.pem").rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);

  EXPECT_EQ(made->fingerprint.size(), 64u);
  EXPECT_EQ(made->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(made->fingerprint, firstCertDigest(dir / "control-cert.pem"));
  EXPECT_EQ(certFingerprint(made->pair), made->fingerprint);
}

TEST_F(controlCertTest, laterStartsLoadTheSamePair) {
  auto first = loadOrCreateCert(root_);
  ASSERT_TRUE(first) << first.error().text;
  std::string certBytes = readFile(root_ / "control-cert.pem");
  std::string keyBytes = readFile(root_ / "control-key.pem");

  auto second = loadOrCreateCert(root_);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->pair.chainPem, first->pair.chainPem);
  EXPECT_EQ(readFile(root_ / "control-cert.pem"), certBytes);
  EXPECT_EQ(readFile(root_ / "control-key.pem"), keyBytes);
}

TEST_F(controlCertTest, aPairThatDoesNotLoadIsReplacedByANewOne) {
  struct testCase {
    char const* name;
    void (*spoil)(fs::path const& dir);
  };
  testCase const cases[] = {
      {"key file deleted", [](fs::path const& d) { fs::remove(d / "control-key.pem"); }},
      {"certificate file deleted", [](fs::path const& d) { fs::remove(d / "control-cert.pem"); }},
      {"key file garbled", [](fs::path const& d) { writeFile(d / "control-key.pem", "junk"); }},
      {"key of another certificate",
       [](fs::path const& d) {
         auto other = crypto::makeSelfSignedCert("other", std::chrono::system_clock::now());
         writeFile(d / "control-key.pem", other->keyPem);
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = root_ / c.name;
    auto first = loadOrCreateCert(dir);
    ASSERT_TRUE(first) << first.error().text;
    c.spoil(dir);
    auto next = loadOrCreateCert(dir);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_NE(next->fingerprint, first->fingerprint);
    EXPECT_EQ(next->fingerprint, firstCertDigest(dir / "control-cert.pem"));
    EXPECT_EQ(loadOrCreateCert(dir)->fingerprint, next->fingerprint);
  }
}

TEST_F(controlCertTest, anExistingKeyFileEndsUpPrivate) {
  // A key file left readable by others must not receive a new key while it still is.
  writeFile(root_ / "control-key.pem", "old");
  ::chmod((root_ / "control-key.pem").c_str(), 0644);
  writeFile(root_ / "control-cert.pem", "old");
  ::chmod((root_ / "control-cert.pem").c_str(), 0640);
  auto made = loadOrCreateCert(root_);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(modeOf(root_ / "control-key.pem"), 0600u);
  EXPECT_EQ(modeOf(root_ / "control-cert.pem"), 0640u);
  EXPECT_EQ(made->fingerprint, firstCertDigest(root_ / "control-cert.pem"));
}

TEST_F(controlCertTest, anOperatorsChainLoadsUnchanged) {
  auto leaf = crypto::makeSelfSignedCert("tunnel.example.org", std::chrono::system_clock::now());
  auto issuer = crypto::makeSelfSignedCert("issuer", std::chrono::system_clock::now());
  ASSERT_TRUE(leaf && issuer);
  std::string chain = leaf->certPem + issuer->certPem;
  writeFile(root_ / "control-cert.pem", chain);
  writeFile(root_ / "control-key.pem", leaf->keyPem);

  auto loaded = loadOrCreateCert(root_);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->pair.chainDer.size(), 2u);
  EXPECT_EQ(loaded->fingerprint, firstCertDigest(root_ / "control-cert.pem"));
  EXPECT_EQ(readFile(root_ / "control-cert.pem"), chain);
  EXPECT_EQ(readFile(root_ / "control-key.pem"), leaf->keyPem);
}

std::time_t epochOf(ASN1_TIME const* t) {
  std::tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
  return timegm(&parts);
}

TEST_F(controlCertTest, madeCertificateNamesOnlyVeskControlForTenYears) {
  auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto made = loadOrCreateCert(root_);
  auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASSERT_TRUE(made) << made.error().text;
  unsigned char const* der = made->pair.chainDer.front().data();
  X509* cert = d2i_X509(nullptr, &der, static_cast<long>(made->pair.chainDer.front().size()));
  ASSERT_NE(cert, nullptr);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "vesk-control");
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1), -1);
  std::time_t notBefore = epochOf(X509_get0_notBefore(cert));
  EXPECT_GE(notBefore, before - 3600);
  EXPECT_LE(notBefore, after - 3600);
  std::tm made10{};
  gmtime_r(&before, &made10);
  made10.tm_year += 10;
  std::time_t notAfter = epochOf(X509_get0_notAfter(cert));
  EXPECT_GE(notAfter, timegm(&made10));
  EXPECT_LE(notAfter, timegm(&made10) + (after - before));
  X509_free(cert);
}

TEST_F(controlCertTest, errorsOfMakingANewPairAreReturned) {
  writeFile(root_ / "file", "x");
  auto made = loadOrCreateCert(root_ / "file" / "state");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "mkdir " + (root_ / "file").string() + ": not a directory");

  // The certificate file's place is taken by a directory: writing it fails.
  fs::create_directories(root_ / "dir" / "control-cert.pem");
  made = loadOrCreateCert(root_ / "dir");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text,
            "open " + (root_ / "dir" / "control-cert.pem").string() + ": is a directory");
}

}  // namespace
}  // namespace vesk
