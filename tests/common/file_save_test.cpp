/*
 * Checks saveFileAtomic and readWholeFile. saveFileAtomic writes to <path>.tmp, gives the file
 * exactly the requested mode whatever the umask, and renames it over the destination; when the
 * rename fails the temporary file is removed. Errors read '<operation> <path>: <reason>'.
 * readWholeFile returns the whole content, and through an optional flag it reports whether a
 * failure was a missing file.
 */
#include "common/file_save.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with everything in it.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-common-XXXXXX").string();
    // mkdtemp replaces the six Xs in place and creates a directory with a unique name.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~tempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path_, ec);
  }
  fs::path const& path() const { return path_; }

 private:
  fs::path path_;
};

mode_t modeOf(fs::path const& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits for comparison with an octal mode.
  return st.st_mode & 07777;
}

TEST(saveFileAtomic, writesWithTheExactModeAndReplaces) {
  tempDir dir;
  fs::path file = dir.path() / "reserved.json";
  // Under umask 077 a plain create asking for 0644 would end up as 0600, so reading back 0644
  // shows the umask was not applied.
  mode_t old = ::umask(077);  // the mode must not depend on the umask
  auto first = saveFileAtomic(file, "one", 0644);
  ::umask(old);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(modeOf(file), 0644u);
  ASSERT_TRUE(saveFileAtomic(file, "two, longer", 0600));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readWholeFile(file).value(), "two, longer");
  // The temporary file is gone after a successful save.
  EXPECT_FALSE(fs::exists(dir.path() / "reserved.json.tmp"));
  // Empty content is a valid save and reads back as an empty string.
  ASSERT_TRUE(saveFileAtomic(file, "", 0600));
  EXPECT_EQ(readWholeFile(file).value(), "");
}

TEST(saveFileAtomic, failuresNameTheFileAndSystemError) {
  tempDir dir;
  fs::path missing = dir.path() / "no-such-dir" / "x";
  auto r = saveFileAtomic(missing, "data", 0600);
  ASSERT_FALSE(r);
  // The temporary file is opened first, so a missing directory is reported against the .tmp path.
  EXPECT_EQ(r.error().text, "open " + missing.string() + ".tmp: no such file or directory");

  // Renaming a file over a non-empty directory fails; the temporary file is removed.
  fs::path target = dir.path() / "busy";
  fs::create_directories(target / "inside");
  r = saveFileAtomic(target, "data", 0600);
  ASSERT_FALSE(r);
  std::string tmp = target.string() + ".tmp";
  // Only the prefix is compared because the system's reason for the failed rename is not fixed.
  EXPECT_EQ(r.error().text.rfind("rename " + tmp + " " + target.string() + ": ", 0), 0u)
      << r.error().text;
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(readWholeFile, reportsMissingFiles) {
  tempDir dir;
  bool notFound = false;
  auto r = readWholeFile(dir.path() / "absent", &notFound);
  ASSERT_FALSE(r);
  EXPECT_TRUE(notFound);
  EXPECT_EQ(r.error().text,
            "open " + (dir.path() / "absent").string() + ": no such file or directory");

  // notFound is set back to false for a failure that is not a missing file; here the open succeeds
  // and the read of the directory fails.
  auto d = readWholeFile(dir.path(), &notFound);
  ASSERT_FALSE(d);
  EXPECT_FALSE(notFound);
  EXPECT_EQ(d.error().text, "read " + dir.path().string() + ": is a directory");
}

TEST(readWholeFile, readsLargeFilesWhole) {
  tempDir dir;
  std::string big(100000, 'x');
  // The last byte differs from the rest, so the comparison also checks that the read reached the
  // very end.
  big[99999] = 'y';
  ASSERT_TRUE(saveFileAtomic(dir.path() / "big", big, 0600));
  EXPECT_EQ(readWholeFile(dir.path() / "big").value(), big);
}

}  // namespace
}  // namespace vesk
