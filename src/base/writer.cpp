#include "base/writer.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra {

Result<void> FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR && !(cancel_ && cancel_->cancelled())) continue;
      return Error("write " + name_ + ": " + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // A signal that arrives after part of the bytes went out cuts the write short instead of
    // failing it; the next call would block again.
    if (!bytes.empty() && cancel_ && cancel_->cancelled())
      return Error("write " + name_ + ": " + std::strerror(EINTR));
  }
  return {};
}

bool FdWriter::isTerminal() const { return isatty(fd_) == 1; }

std::size_t FdWriter::terminalWidth() const {
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace kovra
