#pragma once

// Output held back until it is known to be whole: its first bytes in memory, up to a limit, and
// what comes after in an unnamed temporary file, so that holding it costs bounded memory
// whatever its size.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/large_string.hpp"
#include "base/result.hpp"
#include "base/writer.hpp"

namespace kovra {

class Spool {
 public:
  // `directory` holds the temporary file (TMPDIR, or /tmp when empty); what comes after the
  // first `memoryLimit` bytes goes there. Without a usable directory it stays in memory.
  explicit Spool(std::string directory = {}, std::size_t memoryLimit = kMemoryLimit);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  static constexpr std::size_t kMemoryLimit = std::size_t{32} << 20;

  // Appends `text`. A failed write to the temporary file is kept and reported by copyTo.
  void append(std::string_view text);
  std::size_t size() const { return memory_.size() + fileSize_ + pending_.size(); }
  // Whether some of the text is kept in a file (for tests).
  bool inFile() const { return fd_ >= 0; }
  // Writes everything appended to `out`, in order, in pieces of at most a few MiB. Errors: the
  // domain error cli.spool (detail: the system's text) when the temporary file failed; a write
  // error of `out` unchanged.
  Result<void> copyTo(Writer& out);

 private:
  static constexpr std::size_t kFilePiece = std::size_t{1} << 20;
  void toFile(std::string_view bytes);
  Result<void> readFile(std::size_t offset, std::size_t n, std::string& into);

  std::string directory_;
  std::size_t memoryLimit_;
  LargeString memory_;        // the first bytes
  bool spilled_ = false;      // the memory part is complete: later bytes are bound for the file
  std::string pending_;       // bytes bound for the file, not written yet
  std::size_t fileSize_ = 0;  // bytes in the file
  int fd_ = -1;
  std::string fileError_;
};

}  // namespace kovra
