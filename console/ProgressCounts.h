#pragma once

#include <cstdint>
#include <string>

#include "format/FileExtension.h"
#include "format/NumberCulture.h"

namespace ft {

// The part of a progress line that sending and receiving share, "P% (DONE/TOTAL". One is
// kept per transfer: the total's text and the percentage's are made again only when they
// change, so a line per frame formats only the count that moved.
class ProgressCounts {
 public:
  void Append(std::string& line, std::int64_t percent, std::int64_t done, std::int64_t total,
              const NumberCulture& culture) {
    if (percent != percent_) {
      percent_ = percent;
      percentText_ = FormatF4(percent, culture);
    }
    if (total != total_ || totalText_.empty()) {
      total_ = total;
      totalText_ = FileExtension::FileSize(total, culture);
    }
    line += percentText_;
    line += "% (";
    line += FileExtension::FileSize(done, culture);
    line += '/';
    line += totalText_;
  }

 private:
  std::int64_t percent_ = -1;
  std::string percentText_;
  std::int64_t total_ = -1;
  std::string totalText_;
};

}  // namespace ft
