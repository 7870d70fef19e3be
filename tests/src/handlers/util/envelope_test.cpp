#include "src/handlers/util/util.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/json/write.h"
#include "tests/support/fake_context.h"

namespace {

TEST(StatusCodes, TableHoldsTheOneWordNames) {
  const auto& t = util::statusCodes();
  EXPECT_EQ(t.size(), 62u);
  struct {
    int code;
    const char* text;
  } samples[] = {{100, "Continue"},         {203, "NonAuthoritativeInfo"}, {226, "IMUsed"},
                 {407, "ProxyAuthRequired"}, {416, "RequestedRangeNotSatisfiable"},
                 {418, "Teapot"},           {505, "HTTPVersionNotSupported"}, {511, "NetworkAuthenticationRequired"}};
  for (const auto& s : samples) EXPECT_EQ(t.at(s.code), s.text);
  for (int missing : {306, 419, 509, 600, 0}) EXPECT_EQ(t.count(missing), 0u) << missing;
}

TEST(Envelope, SuccessMessageAndErrorReplies) {
  auto ok = util::Resp(200);
  EXPECT_EQ(ok.first, 200);
  EXPECT_EQ(json::Marshal(ok.second), R"({"msg":"OK"})");
  EXPECT_EQ(json::Marshal(util::Resp(404).second), R"({"msg":"NotFound"})");
  auto ni = util::NewMsgResp(501, "Not Implemented");
  EXPECT_EQ(ni.first, 501);
  EXPECT_EQ(json::Marshal(ni.second), R"({"msg":"Not Implemented"})");

  testsupport::FakeContext c;
  auto er = util::ErrResp(c, 400, errors::Error::New("offset != uploaded"));
  EXPECT_EQ(er.first, 400);
  EXPECT_EQ(json::Marshal(er.second), R"({"error":"offset != uploaded"})");
  ASSERT_EQ(c.Errors().size(), 1u);
  EXPECT_EQ(c.Errors()[0].first.Message(), "offset != uploaded");
  EXPECT_EQ(c.Errors()[0].second, web::ErrorKind::Private);
}

TEST(Envelope, FaultsForUnknownCodesAndMissingErrors) {
  testsupport::FakeContext c;
  auto what = [](auto&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no fault");
  };
  EXPECT_EQ(what([] { util::Resp(299); }), "status code not found 299");
  EXPECT_EQ(what([] { util::NewMsgResp(600, "x"); }), "status code not found 600");
  EXPECT_EQ(what([&] { util::ErrResp(c, 999, errors::Error::New("x")); }), "status code not found 999");
  EXPECT_EQ(what([&] { util::ErrResp(c, 400, errors::Error()); }), "err is nil");
  EXPECT_TRUE(c.Errors().empty());
}

}  // namespace
