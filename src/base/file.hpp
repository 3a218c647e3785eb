#pragma once

#include <cstddef>
#include <string>

#include "base/context.hpp"

namespace kovra {

// A file read whole, but never more than a limit.
struct BoundedRead {
  enum class Status { ok, cannotOpen, cannotRead, tooLarge };
  Status status = Status::ok;
  int error = 0;     // errno of cannotOpen and cannotRead
  std::string text;  // the file's bytes when ok
};

// Reads the file at `path`, refusing one of more than `limit` bytes. At most limit + 1 bytes
// are read, so a larger file is noticed without reading it all; the size the file system
// reports is not trusted (pipes, growing files, /proc). An open or a read blocked on a FIFO or
// a terminal fails with EINTR once `cancel` (when given) is cancelled.
BoundedRead readBounded(const std::string& path, std::size_t limit,
                        const CancelContext* cancel = nullptr);

}  // namespace kovra
