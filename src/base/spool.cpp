#include "base/spool.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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

void Spool::append(std::string_view text) {
  if (!spilled_ && memory_.size() + text.size() > memoryLimit_) {
    spilled_ = true;
    fd_ = unnamedFile(directory_);
  }
  if (!spilled_ || fd_ < 0) {
    // Past its first MiB the memory part takes its whole limit at once, mapped for huge pages:
    // no copy as it grows, and only the pages it fills are used. A doubling would overshoot it.
    if (const std::size_t needed = memory_.size() + text.size(); needed > memory_.capacity())
      memory_.reserve(needed >= large::kThreshold ? std::max(needed, memoryLimit_)
                                                   : 2 * needed);
    memory_.append(text);
    return;
  }
  pending_.append(text);
  if (pending_.size() >= kFilePiece) {
    toFile(pending_);
    pending_.clear();
  }
}

void Spool::toFile(std::string_view bytes) {
  if (fileError_.empty() && !writeAll(fd_, bytes)) fileError_ = std::strerror(errno);
  fileSize_ += bytes.size();
}

Result<void> Spool::readFile(std::size_t offset, std::size_t n, std::string& into) {
  if (!fileError_.empty()) return Error::domain("cli.spool", fileError_);
  const std::size_t start = into.size();
  into.resize(start + n);
  for (std::size_t done = 0; done < n;) {
    ssize_t got = ::pread(fd_, into.data() + start + done, n - done,
                          static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::domain("cli.spool", std::strerror(errno));
    if (got == 0) return Error::domain("cli.spool", "the temporary file is shorter than written");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<void> Spool::copyTo(Writer& out) {
  if (!memory_.empty())
    if (auto ok = out.write(memory_); !ok) return ok;
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::string piece;
  for (std::size_t at = 0; at < fileSize_; at += kPiece) {
    piece.clear();
    if (auto ok = readFile(at, std::min(kPiece, fileSize_ - at), piece); !ok) return ok;
    if (auto ok = out.write(piece); !ok) return ok;
  }
  if (pending_.empty()) return {};
  return out.write(pending_);
}

}  // namespace kovra
