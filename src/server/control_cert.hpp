#pragma once
// The certificate of the control port: made once in the state directory and reused at every
// start, so that its fingerprint, which clients pin, stays the same across restarts.

#include "common/result.hpp"
#include "crypto/x509.hpp"

#include <filesystem>
#include <string>

namespace vesk {

inline constexpr char controlCertFile[] = "control-cert.pem";
inline constexpr char controlKeyFile[] = "control-key.pem";
inline constexpr char controlCommonName[] = "vesk-control";

struct controlCert {
  std::string fingerprint;  // 64 lower-case hex digits
  crypto::certPair pair;
};

// Loads the pair from the directory's two files; when that fails for any reason, makes a new key
// and certificate, writes both files (creating the directory, mode 0700) and returns the new
// pair. Fails with the first error of making the new pair.
result<controlCert> loadOrCreateCert(std::filesystem::path const& directory);

// SHA-256 of the DER of the pair's first certificate, as 64 lower-case hex digits.
std::string certFingerprint(crypto::certPair const& pair);

}  // namespace vesk
