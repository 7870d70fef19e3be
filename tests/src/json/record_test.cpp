// Stored records read back member by member: a record of the wrong shape
// is refused with the first fault named, never half read as a good one.
#include "src/json/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Rec {
  std::string name;
  int64_t size = -1;
  bool flag = false;
};

errors::Error Read(const std::string& text, Rec& r) {
  json::RecordReader in(text, "test record");
  in.Text("name", r.name).Int("size", r.size).Bool("flag", r.flag);
  return in.Err();
}

TEST(RecordReader, ReadsEveryMemberOrNamesTheFirstFault) {
  Rec r;
  ASSERT_FALSE(Read(R"({"flag":true,"size":9007199254740993,"name":"a\u00e9","extra":[1]})", r));
  EXPECT_EQ(r.name, "a\xc3\xa9");
  EXPECT_EQ(r.size, 9007199254740993);  // past a double's exact range
  EXPECT_TRUE(r.flag);

  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {R"({"name":"x","size":1)", "test record: "},  // the parser's own words follow
      {R"(["name","x"])", "test record: not an object"},
      {R"("text")", "test record: not an object"},
      {R"({"size":1,"flag":true})", "test record: member name"},
      {R"({"name":1,"size":1,"flag":true})", "test record: member name"},
      {R"({"name":"x","size":"1","flag":true})", "test record: member size"},
      {R"({"name":"x","size":1.5,"flag":true})", "test record: member size"},
      {R"({"name":"x","size":1,"flag":1})", "test record: member flag"},
      // The first fault is the one named.
      {R"({"name":null,"size":null})", "test record: member name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rec bad;
    errors::Error err = Read(c.text, bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
  }
}

}  // namespace
