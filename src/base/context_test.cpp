/*
 * Checks two things: cancel() from another thread wakes a poll on the context's eventfd, and
 * cancellation passes from parent to child but never back.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace kovra {
namespace {

// Waits at most timeoutMs for input; a timeout of 0 only looks, without waiting.
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST(CancelContext, CancelFromAnotherThreadWakesAPollAtOnce) {
  CancelContext ctx;
  ASSERT_FALSE(ctx.cancelled());
  ASSERT_EQ(ctx.waitFds().size(), 1u);
  ASSERT_FALSE(readable(ctx.waitFds()[0], 0));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.cancel();
  });
  EXPECT_TRUE(readable(ctx.waitFds()[0], 5000));
  t.join();
  EXPECT_TRUE(ctx.cancelled());
}

TEST(CancelContext, ChildSeesParentButNotTheOtherWayRound) {
  CancelContext parent;
  {
    CancelContext child(&parent);
    EXPECT_EQ(child.waitFds().size(), 2u);
    child.cancel();
    EXPECT_TRUE(child.cancelled());
    EXPECT_FALSE(parent.cancelled());
  }
  CancelContext child(&parent);
  parent.cancel();
  EXPECT_TRUE(child.cancelled());
  // The child's own fd is never written here, so the readable fd must be the parent's, which is
  // also in the child's list.
  bool anyReadable = false;
  for (int fd : child.waitFds()) anyReadable |= readable(fd, 0);
  EXPECT_TRUE(anyReadable);
}

}  // namespace
}  // namespace kovra
