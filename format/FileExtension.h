#pragma once

#include <cstdint>
#include <string>

#include "format/NumberCulture.h"

namespace ft {

// Byte counts as short texts with a unit stepping by 1024.
class FileExtension {
 public:
  FileExtension() = delete;

  // `size` as "{value} {unit}": the value divided by 1024 while it is at least 1024, at
  // most four times, written with the pattern "0.##" and followed by "B", "KB", "MB", "GB"
  // or "TB". The unit is chosen before rounding, so 1048575 gives "1024 KB"; a negative
  // count is never scaled. Never fails; any thread may call it.
  static std::string FileSize(std::int64_t size);
  static std::string FileSize(std::int64_t size, const NumberCulture& culture);
};

}  // namespace ft
