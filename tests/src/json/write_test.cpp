// The compact JSON writer.
#include "src/json/write.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

TEST(Marshal, MatchesTheCompactEscapedForm) {
  struct {
    boost::json::value v;
    std::string want;
  } cases[] = {
      {boost::json::object{{"msg", "OK"}}, R"({"msg":"OK"})"},
      {boost::json::value("<script>&amp;</script>"), R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {boost::json::value("q\"b\\s/"), R"("q\"b\\s/")"},
      {boost::json::value("\n\r\t\b\f\x01\x1f\x7f"), R"("\n\r\t\b\f\u0001\u001f)" "\x7f\""},
      {boost::json::value("bad\xff\xfe" "end"), R"("bad\ufffd\ufffdend")"},
      {boost::json::value("\xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80"), "\"\\u2028\\u2029 caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {boost::json::value("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},  // a surrogate is no character
      {boost::json::array{1, -2, true, nullptr, "x"}, R"([1,-2,true,null,"x"])"},
      {boost::json::value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {boost::json::value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {boost::json::value(1.0), "1"},
      {boost::json::value(-0.0), "-0"},
      {boost::json::value(0.1), "0.1"},
      {boost::json::value(1e20), "100000000000000000000"},
      {boost::json::value(1e21), "1e+21"},
      {boost::json::value(1e-6), "0.000001"},
      {boost::json::value(1e-7), "1e-7"},
      {boost::json::value(123456789.125), "123456789.125"},
      {boost::json::value(5e-324), "5e-324"},
      {boost::json::object{{"z", 1}, {"a", boost::json::object{}}, {"m", boost::json::array{}}}, R"({"z":1,"a":{},"m":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.v), c.want) << c.want;
  EXPECT_THROW(json::Marshal(boost::json::value(std::nan(""))), std::domain_error);
  EXPECT_THROW(json::Marshal(boost::json::value(INFINITY)), std::domain_error);
}
}  // namespace
