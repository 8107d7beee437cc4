#include "server/control_cert.hpp"

#include "common/file_save.hpp"
#include "common/text.hpp"
#include "crypto/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace vesk {

namespace {

failure systemFailure(std::string const& op, std::string const& subject, int err) {
  return fail(op + " " + subject + ": " + lowerASCII(std::strerror(err)));
}

// Creates the missing directories of the path, each with exactly mode 0700 whatever the umask;
// directories that exist are left as they are.
result<void> makeDirectories(std::filesystem::path const& directory) {
  std::filesystem::path built;
  for (auto const& part : directory) {
    built /= part;
    if (part.empty()) {
      continue;
    }
    if (::mkdir(built.c_str(), 0700) == 0) {
      if (::chmod(built.c_str(), 0700) != 0) {
        return systemFailure("chmod", built.string(), errno);
      }
      continue;
    }
    if (errno != EEXIST) {
      return systemFailure("mkdir", built.string(), errno);
    }
    struct stat info {};
    if (::stat(built.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return systemFailure("mkdir", built.string(), ENOTDIR);
    }
  }
  return {};
}

result<void> writeAndClose(int fd, std::string_view bytes, std::string const& path) {
  result<void> r;
  while (r && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno != EINTR) {
      r = systemFailure("write", path, errno);
    } else if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (r && ::fsync(fd) != 0) {
    r = systemFailure("sync", path, errno);
  }
  if (::close(fd) != 0 && r) {
    r = systemFailure("close", path, errno);
  }
  return r;
}

// Writes the whole file in place. A new file gets exactly `mode` (the umask would narrow the
// mode given to open); an existing one is overwritten and keeps its mode unless `forceMode`,
// which a key file needs so that a wider mode left from before never exposes the new key.
result<void> writeFileWithMode(std::filesystem::path const& path, std::string_view bytes,
                               mode_t mode, bool forceMode) {
  std::string name = path.string();
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) {
    fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    return systemFailure("open", name, errno);
  }
  // The mode is fixed before the old content goes and before any new byte is written.
  if ((created || forceMode) && ::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return systemFailure("chmod", name, err);
  }
  if (::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return systemFailure("truncate", name, err);
  }
  return writeAndClose(fd, bytes, name);
}

result<crypto::certPair> loadPair(std::filesystem::path const& certPath,
                                  std::filesystem::path const& keyPath) {
  auto certText = readWholeFile(certPath);
  if (!certText) {
    return certText.error();
  }
  auto keyText = readWholeFile(keyPath);
  if (!keyText) {
    return keyText.error();
  }
  return crypto::parseCertPair(*certText, *keyText);
}

result<crypto::certPair> createPair(std::filesystem::path const& directory,
                                    std::filesystem::path const& certPath,
                                    std::filesystem::path const& keyPath) {
  if (auto made = makeDirectories(directory); !made) {
    return made.error();
  }
  auto pems = crypto::makeSelfSignedCert(controlCommonName, std::chrono::system_clock::now());
  if (!pems) {
    return pems.error();
  }
  if (auto written = writeFileWithMode(certPath, pems->certPem, 0644, false); !written) {
    return written.error();
  }
  if (auto written = writeFileWithMode(keyPath, pems->keyPem, 0600, true); !written) {
    return written.error();
  }
  return crypto::parseCertPair(pems->certPem, pems->keyPem);
}

}  // namespace

result<controlCert> loadOrCreateCert(std::filesystem::path const& directory) {
  auto certPath = directory / controlCertFile;
  auto keyPath = directory / controlKeyFile;
  // Files that load are used as they are: an operator may put a certificate of their own there.
  auto pair = loadPair(certPath, keyPath);
  if (!pair) {
    pair = createPair(directory, certPath, keyPath);
  }
  if (!pair) {
    return pair.error();
  }
  std::string fingerprint = certFingerprint(*pair);
  return controlCert{std::move(fingerprint), std::move(*pair)};
}

std::string certFingerprint(crypto::certPair const& pair) {
  if (pair.chainDer.empty()) {
    return {};
  }
  return crypto::sha256Hex(pair.chainDer.front());
}

}  // namespace vesk
