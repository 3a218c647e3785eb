#pragma once

#include <atomic>
#include <vector>

namespace kovra {

// A cancellation flag that a blocked wait can watch. Cancelling writes to an eventfd, so a
// poll() that includes waitFds() wakes at once. cancel() is async-signal-safe apart from the
// first call creating nothing: it only stores an atomic and writes 8 bytes to an fd, so it may
// be called from any thread. A derived context is cancelled when its parent is.
class CancelContext {
 public:
  CancelContext();
  explicit CancelContext(const CancelContext* parent);
  ~CancelContext();
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  void cancel();
  // True when this context or any ancestor has been cancelled.
  bool cancelled() const;
  // The fds to poll for readability (this context's and its ancestors'); a readable fd means
  // cancelled. An fd of -1 is never included.
  std::vector<int> waitFds() const;

 private:
  const CancelContext* parent_ = nullptr;
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

}  // namespace kovra
