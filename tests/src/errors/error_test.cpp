#include "src/errors/error.h"

#include <cerrno>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/error_assert.h"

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
  EXPECT_EQ(e.Message(), "open /root/x: No such file or directory");
  EXPECT_TRUE(e.IsNotExist());
  EXPECT_TRUE(Error::Wrap("stat failed", e).IsNotExist());
  EXPECT_FALSE(Error::Sys("open", "/x", EACCES).IsNotExist());
  EXPECT_FALSE(Error::New("plain").IsNotExist());
}

// The test helpers pass success and, on failure, print the expression and
// the whole error text.
TEST(ErrorAssert, OkPassesAndFailurePrintsTheMessage) {
  EXPECT_OK(Error());
  ASSERT_OK(Error());
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Error::Wrap("sync", Error::New("disk full"))), "failed: sync: disk full");
  EXPECT_FATAL_FAILURE(ASSERT_OK(Error::New("tx closed")), "Error::New(\"tx closed\") failed: tx closed");
}
