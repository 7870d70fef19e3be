/*
 * Checks that errors::Error compares by identity and not by text, and that wrapping keeps the
 * cause and its system error code within reach.
 */
#include "src/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

using errors::Error;

TEST(Error, SuccessAndIdentity) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");

  Error a = Error::New("already locked");
  Error b = Error::New("already locked");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b)) << "equal texts are still distinct values";
  EXPECT_FALSE(ok.Is(a));
}

// The search runs from the outer error down to its causes and never upwards.
TEST(Error, WrapKeepsCauseAndText) {
  Error base = Error::New("bucket not found");
  Error outer = Error::Wrap("too many opens and fail to clean", Error::Wrap("mid", base));
  EXPECT_EQ(outer.Message(), "too many opens and fail to clean: mid: bucket not found");
  EXPECT_TRUE(outer.Is(base));
  EXPECT_FALSE(base.Is(outer));
  EXPECT_EQ(outer.Cause().Cause().Message(), "bucket not found");
}

TEST(Error, SystemErrors) {
  Error e = Error::Sys("open", "/root/x", ENOENT);
  // The words after the path are the C library's text for ENOENT, so this line depends on platform
  // and locale.
  EXPECT_EQ(e.Message(), "open /root/x: No such file or directory");
  EXPECT_TRUE(e.IsNotExist());
  EXPECT_TRUE(Error::Wrap("stat failed", e).IsNotExist());
  EXPECT_FALSE(Error::Sys("open", "/x", EACCES).IsNotExist());
  EXPECT_FALSE(Error::New("plain").IsNotExist());
}
