#include "common/file_save.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace vesk {

namespace {

// "<op> <path>: <system text>", the system text in lower case ("no such file or directory").
failure systemFailure(std::string const& op, std::string const& subject, int err) {
  return fail(op + " " + subject + ": " + lowerASCII(std::strerror(err)));
}

result<void> writeAll(int fd, std::string_view bytes, std::string const& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return systemFailure("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes, syncs and closes the open temporary file; the descriptor is closed in every case.
result<void> fillAndClose(int fd, std::string_view bytes, mode_t mode, std::string const& tmp) {
  result<void> r;
  // The mode given to open is narrowed by the umask; the file must carry exactly this one.
  if (::fchmod(fd, mode) != 0) {
    r = systemFailure("chmod", tmp, errno);
  } else if (r = writeAll(fd, bytes, tmp); r && ::fsync(fd) != 0) {
    r = systemFailure("sync", tmp, errno);
  }
  if (::close(fd) != 0 && r) {
    r = systemFailure("close", tmp, errno);
  }
  return r;
}

}  // namespace

result<void> saveFileAtomic(std::filesystem::path const& path, std::string_view bytes,
                            mode_t mode) {
  std::string target = path.string();
  std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return systemFailure("open", tmp, errno);
  }
  if (auto r = fillAndClose(fd, bytes, mode, tmp); !r) {
    ::unlink(tmp.c_str());  // a half-written temporary file is of no use to anyone
    return r;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return systemFailure("rename", tmp + " " + target, err);
  }
  return {};
}

result<std::string> readWholeFile(std::filesystem::path const& path, bool* notFound) {
  std::string name = path.string();
  if (notFound != nullptr) {
    *notFound = false;
  }
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (notFound != nullptr && errno == ENOENT) {
      *notFound = true;
    }
    return systemFailure("open", name, errno);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return systemFailure("read", name, err);
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // failure is constructible from a string too, so the value side must be named.
  return result<std::string>(boost::system::in_place_value, std::move(data));
}

}  // namespace vesk
