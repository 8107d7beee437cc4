#pragma once
// Whole-file replacement: the bytes go to "<path>.tmp" (created with the given mode), which is
// then renamed over the path, so a reader sees the old file or the new one, never a mix.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vesk {

// On failure returns the system's error text, e.g. "open state/x.tmp: no such file or directory".
result<void> saveFileAtomic(std::filesystem::path const& path, std::string_view bytes, mode_t mode);

// The whole file, or a failure whose text names the path and the system error; *notFound is
// set when the file does not exist.
result<std::string> readWholeFile(std::filesystem::path const& path, bool* notFound = nullptr);

}  // namespace vesk
