#include "base/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra {

Result<void> FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write " + name_ + ": " + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool FdWriter::isTerminal() const { return isatty(fd_) == 1; }

}  // namespace kovra
