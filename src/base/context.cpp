/*
 * Backs the cancellation flag with an eventfd: cancel() sets the atomic and adds one to the
 * counter. cancelled() and waitFds() walk the parent chain upward, so a child sees its ancestors'
 * cancellation.
 */
#include "base/context.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kovra {

// If eventfd fails, fd_ stays -1: the flag still works, but waitFds() offers no fd for this
// context.
CancelContext::CancelContext() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Delegating first gives every child its own eventfd, so cancelling a child never touches its
// parent.
CancelContext::CancelContext(const CancelContext* parent) : CancelContext() { parent_ = parent; }

CancelContext::~CancelContext() {
  if (fd_ >= 0) close(fd_);
}

void CancelContext::cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    std::uint64_t one = 1;
    // A full counter only means a wake-up is already pending.
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
}

bool CancelContext::cancelled() const {
  for (const CancelContext* c = this; c; c = c->parent_)
    if (c->cancelled_.load(std::memory_order_acquire)) return true;
  return false;
}

std::vector<int> CancelContext::waitFds() const {
  std::vector<int> fds;
  for (const CancelContext* c = this; c; c = c->parent_)
    if (c->fd_ >= 0) fds.push_back(c->fd_);
  return fds;
}

}  // namespace kovra
