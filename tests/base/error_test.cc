/*
 * Checks how an Error carries its message, code and cause: New and Errorf start a chain, Wrap puts
 * a text in front of it, and Is and Cause look back down it.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace bam {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  // The bool reading is the reverse of ok(): an Error tests true when it holds a failure.
  EXPECT_FALSE(err);
  EXPECT_EQ(err.message(), "");
  EXPECT_TRUE(err.Cause().ok());
  EXPECT_FALSE(err.Is(ErrorCode::kUnknown));
}

TEST(ErrorTest, WrapPrefixesAndKeepsTheCause) {
  const Error cause = Error::New("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  const Error err = Error::Wrap("get reset times", cause);
  EXPECT_EQ(err.message(), "get reset times: context deadline exceeded");
  EXPECT_EQ(err.Cause().message(), "context deadline exceeded");
  // Wrap was given no code of its own; the match comes from the cause.
  EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded));
  EXPECT_FALSE(err.Is(ErrorCode::kBadConnection));
}

TEST(ErrorTest, IsFindsACodeDeepInTheChain) {
  const Error root = Error::New("invalid connection", ErrorCode::kBadConnection);
  const Error err = Error::Wrap("outer", Error::Wrap("inner", root));
  EXPECT_EQ(err.message(), "outer: inner: invalid connection");
  EXPECT_TRUE(err.Is(ErrorCode::kBadConnection));
  // Two Cause() calls undo the two Wraps: first "inner: invalid connection", then the root.
  EXPECT_EQ(err.Cause().Cause().message(), "invalid connection");
}

TEST(ErrorTest, ErrorfFormats) {
  const Error err = Errorf(ErrorCode::kServer, "Error {} ({}): {}", 1045, "28000", "Access denied");
  EXPECT_EQ(err.message(), "Error 1045 (28000): Access denied");
  EXPECT_EQ(err.code(), ErrorCode::kServer);
}

}  // namespace
}  // namespace bam
