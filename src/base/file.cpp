#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // The buffer starts at the size the file system reports and one byte more (so the end of the
  // file is seen in it), or small for a file of no size (a pipe, a terminal, /proc); it grows
  // while the reads fill it, up to limit + 1 bytes.
  constexpr std::size_t kFirstUnsized = 64 * 1024;
  std::size_t start = std::min(kFirstUnsized, limit + 1);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    start = static_cast<std::size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(limit))) + 1;
  std::string text(start, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > limit) break;
      text.resize(std::min(text.size() * 2, limit + 1));
    }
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
  // A buffer that grew may be up to twice the text; one sized by the file is a byte more.
  if (text.capacity() - got > got / 8 + 64) text.shrink_to_fit();
  result.text = std::move(text);
  return result;
}

}  // namespace kovra
