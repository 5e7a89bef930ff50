/*
 * Checks how cancellation and deadlines spread through a tree of contexts. An end passes from a
 * context down to those derived from it, and the first reason recorded stays. The timed tests use
 * real sleeps, so their short deadlines are tied to the wall clock.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace lapwright::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context mid = Context::WithCancel(root);
  Context leaf = Context::WithTimeout(mid, 1h);
  Context sibling = Context::WithCancel(root);
  mid.Cancel();
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  ASSERT_TRUE(leaf.Err().has_value());
  EXPECT_TRUE(leaf.Err()->Is(ErrCanceled));
  EXPECT_EQ(leaf.Err()->message(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  // A copy shares the state.
  Context copy = sibling;
  copy.Cancel();
  EXPECT_TRUE(sibling.Done());
}

TEST(Context, DeadlineExpiresAndIsInherited) {
  Context root;
  Context parent = Context::WithTimeout(root, 30ms);
  Context child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());  // the earlier one rules
  // This deadline is already past, so the context is done at once, with no timer or wait needed.
  // Its parent and its sibling are untouched.
  Context tighter = Context::WithDeadline(parent, Context::Clock::now() - 1s);
  EXPECT_TRUE(tighter.Done());
  EXPECT_FALSE(child.Done());
  while (!child.Done()) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  // Cancelling after the deadline does not change the reason.
  child.Cancel();
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
}

TEST(Context, CancelBeforeDeadlineStaysCanceled) {
  // The parent is a temporary that is gone after this statement, so the child must not depend on
  // the caller keeping it.
  Context ctx = Context::WithTimeout(Context(), 20ms);
  ctx.Cancel();
  // Sleeps past the 20ms deadline, so a late expiry has its chance to replace the cancel reason.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(ctx.Err()->Is(ErrCanceled));
}

TEST(Context, CancelFromAnotherThread) {
  Context ctx = Context::WithCancel(Context());
  // The thread holds its own copy, which is const inside the lambda, so Cancel has to be callable
  // on a const Context.
  std::thread t([ctx] { ctx.Cancel(); });
  t.join();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace lapwright::base
