/*
 * Checks error wrapping, sentinel identity and the propagation macros. Small helper functions fail
 * at the bottom of a call chain, and the tests look at what arrives at the top. Text grows with
 * each wrap, while identity is carried along separately and does not depend on the text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace lapwright::base {
namespace {

const Error kSentinel = Error::Sentinel("public story leaks pii");
const Error kOther = Error::Sentinel("public story leaks pii");  // same text, other identity

Result<int> Inner() { return Fail(kSentinel); }

Result<int> Middle() {
  auto v = Inner();
  // The inner error is passed twice: first as the cause that Is and cause() follow, then as a
  // format argument that puts its text into the message.
  if (!v) return Fail(Wrapf(v.error(), "moments[{}].clips[{}]: {}", 2, 0, v.error()));
  return v;
}

Result<int> Outer() {
  auto v = Middle();
  if (!v) return Fail(Wrapf(v.error(), "build public story: {}", v.error()));
  return v;
}

TEST(Error, IsThroughSeveralWraps) {
  auto r = Outer();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "build public story: moments[2].clips[0]: public story leaks pii");
  EXPECT_TRUE(r.error().Is(kSentinel));
  EXPECT_FALSE(r.error().Is(kOther));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "moments[2].clips[0]: public story leaks pii");
}

TEST(Error, PlainErrorsMatchNothing) {
  const Error plain = Errorf("open {}: {}", Quote("a b"), "no such file or directory");
  EXPECT_EQ(plain.message(), R"(open "a b": no such file or directory)");
  EXPECT_FALSE(plain.Is(kSentinel));
  EXPECT_FALSE(plain.Is(plain));  // only sentinels have an identity
  // Identity survives copying, so a sentinel can be returned by value and still be recognised.
  const Error copy = kSentinel;
  EXPECT_TRUE(copy.Is(kSentinel));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Failf("odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // LW_TRY yields the value or returns the error from the enclosing function. Quarter(6) gets 3
  // here, and the second Half then fails with "odd value 3".
  const int h = LW_TRY(Half(v));
  return LW_TRY(Half(h));
}

Result<void> CheckQuarter(int v) {
  // Turns a Result<int> failure into a Result<void> one and drops the value on success.
  LW_CHECK(Quarter(v));
  return {};
}

TEST(Error, TryAndCheckPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd value 3");
  EXPECT_TRUE(CheckQuarter(4).has_value());
  EXPECT_EQ(CheckQuarter(5).error().message(), "odd value 5");
  EXPECT_EQ(fmt::format("lapwright: {}", Errorf("x")), "lapwright: x");
}

}  // namespace
}  // namespace lapwright::base
