#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kovra {

BoundedRead readBounded(const std::string& path, std::size_t limit, const CancelContext* cancel) {
  BoundedRead result;
  // Signals interrupt blocking calls (no SA_RESTART): retry unless the signal cancelled us.
  auto retry = [cancel] { return errno == EINTR && !(cancel && cancel->cancelled()); };
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // blocks on a FIFO without a writer
  while (fd < 0 && retry());
  if (fd < 0) {
    result.status = BoundedRead::Status::cannotOpen;
    result.error = errno;
    return result;
  }
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && retry()) continue;
    if (n < 0) {
      result.status = BoundedRead::Status::cannotRead;
      result.error = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A signal after some bytes arrived shortens the read instead of failing it.
    if (cancel && cancel->cancelled()) {
      result.status = BoundedRead::Status::cannotRead;
      result.error = EINTR;
      break;
    }
  }
  ::close(fd);  // nothing was written, so a failure here changes nothing
  if (result.status != BoundedRead::Status::ok) return result;
  if (got > limit) {
    result.status = BoundedRead::Status::tooLarge;
    return result;
  }
  text.resize(got);
  result.text = std::move(text);
  return result;
}

}  // namespace kovra
