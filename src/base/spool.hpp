#pragma once

// Output held back until it is known to be whole: kept in memory while it is small, then in an
// unnamed temporary file, so that holding it costs little memory whatever its size.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/writer.hpp"

namespace kovra {

class Spool {
 public:
  // `directory` holds the temporary file (TMPDIR, or /tmp when empty); beyond `memoryLimit`
  // bytes the text moves there. Without a usable directory it stays in memory.
  explicit Spool(std::string directory = {}, std::size_t memoryLimit = kMemoryLimit);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  static constexpr std::size_t kMemoryLimit = std::size_t{8} << 20;

  // Appends `text`. A failed write to the temporary file is kept and reported by copyTo.
  void append(std::string_view text);
  std::size_t size() const { return size_; }
  // Whether the text has moved to a file (for tests).
  bool inFile() const { return fd_ >= 0; }
  // Writes everything appended to `out`, in order, in pieces of at most a few MiB. Errors: the
  // domain error cli.spool (detail: the system's text) when the temporary file failed; a write
  // error of `out` unchanged.
  Result<void> copyTo(Writer& out);

 private:
  void flushToFile();

  std::string directory_;
  std::size_t memoryLimit_;
  std::string buffer_;
  std::size_t size_ = 0;
  int fd_ = -1;
  bool noFile_ = false;  // the file could not be made: everything stays in memory
  std::string fileError_;
};

}  // namespace kovra
