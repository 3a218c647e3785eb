#include "base/spool.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kovra {

namespace {

// A file nobody else can open: created without a name where the system allows it, else made
// with a unique name and removed at once.
int unnamedFile(const std::string& directory) {
#ifdef O_TMPFILE
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = directory + "/kovra-XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  int fd2 = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd2 >= 0) ::unlink(path.data());
  return fd2;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Spool::Spool(std::string directory, std::size_t memoryLimit)
    : directory_(directory.empty() ? "/tmp" : std::move(directory)), memoryLimit_(memoryLimit) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

void Spool::flushToFile() {
  if (fd_ < 0) {
    fd_ = unnamedFile(directory_);
    if (fd_ < 0) {
      noFile_ = true;
      return;
    }
  }
  if (fileError_.empty() && !writeAll(fd_, buffer_)) fileError_ = std::strerror(errno);
  buffer_.clear();
}

void Spool::append(std::string_view text) {
  buffer_.append(text);
  size_ += text.size();
  if (!noFile_ && buffer_.size() >= memoryLimit_) flushToFile();
}

Result<void> Spool::copyTo(Writer& out) {
  if (fd_ >= 0) {
    if (!fileError_.empty()) return Error::domain("cli.spool", fileError_);
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    std::string piece(kPiece, '\0');
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, piece.data(), piece.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::domain("cli.spool", std::strerror(errno));
      if (n == 0) break;
      if (auto ok = out.write(std::string_view(piece.data(), static_cast<std::size_t>(n))); !ok)
        return ok;
      at += n;
    }
  }
  if (buffer_.empty()) return {};
  return out.write(buffer_);
}

}  // namespace kovra
