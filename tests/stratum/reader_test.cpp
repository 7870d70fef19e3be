// Reading JSON onto a typed template.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "stratum/cfg_provider.h"
#include "tests/support/error_assert.h"

namespace {

using stratum::F;

// A small record that Doc holds both through a shared_ptr and by value, so the tests can compare
// reading onto a reference with reading onto an embedded record.
struct Leaf {
  std::string S;
  int64_t I = 0;
  static std::vector<stratum::Field> Schema() {
    return {F("S", &Leaf::S, {{"json", "s"}}), F("I", &Leaf::I, {{"json", "i"}})};
  }
};

// The Schema order matters twice: ToJSON writes members in it, and a name that matches only when
// case is ignored goes to the first such field. ExactCase and exactcase have JSON names that
// differ only in case, and the JSON name "-" keeps Hidden out of both reading and writing JSON.
struct Doc {
  bool B = false;
  int64_t I = 0;
  double D = 0;
  std::string S;
  std::vector<std::string> L;
  std::map<std::string, int64_t> M;
  std::shared_ptr<Leaf> P;
  Leaf V;
  std::string Hidden;
  int64_t ExactCase = 0;
  int64_t exactcase = 0;
  static std::vector<stratum::Field> Schema() {
    return {
        F("B", &Doc::B, {{"json", "b"}}),
        F("I", &Doc::I, {{"json", "i"}}),
        F("D", &Doc::D, {{"json", "d"}}),
        F("S", &Doc::S, {{"json", "s"}}),
        F("L", &Doc::L, {{"json", "list"}}),
        F("M", &Doc::M, {{"json", "map"}}),
        F("P", &Doc::P, {{"json", "ptr"}}),
        F("V", &Doc::V, {{"json", "val"}}),
        F("Hidden", &Doc::Hidden, {{"json", "-"}}),
        F("ExactCase", &Doc::ExactCase, {{"json", "Exact"}}),
        F("exactcase", &Doc::exactcase, {{"json", "exact"}}),
    };
  }
};

// The error converts to true when reading failed, so ASSERT_FALSE(Read(...)) asserts success.
// Fields that the text does not mention keep what d held before.
errors::Error Read(Doc& d, std::string_view text) {
  return stratum::ReadJSONOnto(text, stratum::TypeOf<Doc>(), &d);
}

// Gives the fields under test values other than their defaults, so that a field left alone can be
// told from one reset to zero. Hidden, ExactCase and exactcase stay at their defaults.
Doc Filled() {
  Doc d;
  d.B = true;
  d.I = 5;
  d.D = 1.5;
  d.S = "s0";
  d.L = {"a", "b"};
  d.M = {{"k", 1}};
  d.P = std::make_shared<Leaf>(Leaf{"p", 2});
  d.V = Leaf{"v", 3};
  return d;
}

TEST(StratumReader, NullLeavesPlainFieldsAndClearsReferencesListsMaps) {
  Doc d = Filled();
  ASSERT_FALSE(Read(d, R"({"b": null, "i": null, "d": null, "s": null, "val": null,
                           "list": null, "map": null, "ptr": null})"));
  EXPECT_TRUE(d.B);
  EXPECT_EQ(d.I, 5);
  EXPECT_EQ(d.D, 1.5);
  EXPECT_EQ(d.S, "s0");
  EXPECT_EQ(d.V.S, "v");
  EXPECT_TRUE(d.L.empty());
  EXPECT_TRUE(d.M.empty());
  EXPECT_EQ(d.P, nullptr);
}

TEST(StratumReader, MergesRecordsAndMapsReplacesLists) {
  Doc d = Filled();
  auto before = d.P;
  ASSERT_FALSE(Read(d, R"({"ptr": {"i": 9}, "val": {"s": "w"}, "map": {"n": 2, "k": 7},
                           "list": ["z"]})"));
  EXPECT_EQ(d.P, before);  // read onto the existing record
  EXPECT_EQ(d.P->S, "p");
  EXPECT_EQ(d.P->I, 9);
  EXPECT_EQ(d.V.S, "w");
  EXPECT_EQ(d.V.I, 3);
  // "k" goes from 1 to 7 and "n" is added; the list, by contrast, loses both "a" and "b".
  EXPECT_EQ(d.M, (std::map<std::string, int64_t>{{"k", 7}, {"n", 2}}));
  EXPECT_EQ(d.L, std::vector<std::string>{"z"});
}

TEST(StratumReader, AbsentReferenceGetsAZeroRecordFirst) {
  Doc d;
  ASSERT_FALSE(Read(d, R"({"ptr": {"s": "x"}})"));
  ASSERT_NE(d.P, nullptr);
  EXPECT_EQ(d.P->S, "x");
  EXPECT_EQ(d.P->I, 0);
}

TEST(StratumReader, MembersMatchIgnoringCaseAndTheLaterOneWins) {
  struct Case {
    const char* json;
    int64_t want;
  };
  for (const Case& c : {
           Case{R"({"I": 1})", 1},
           Case{R"({"i": 1, "I": 2})", 2},
           Case{R"({"I": 1, "i": 2})", 2},
           Case{R"({"i": 1, "i": 3})", 3},
           // A DOM that folds exact duplicates into the first position would
           // apply "I" last here.
           Case{R"({"i": 1, "I": 2, "i": 3})", 3},
           Case{R"({"i": 4, "I": null})", 4},
           Case{R"({"i": 1, "unknown": "x", "I": 6, "j": 7})", 6},
       }) {
    Doc d;
    ASSERT_FALSE(Read(d, c.json)) << c.json;
    EXPECT_EQ(d.I, c.want) << c.json;
  }
  // Duplicate records merge member by member, in order.
  Doc d;
  ASSERT_FALSE(Read(d, R"({"ptr": {"s": "a"}, "PTR": {"i": 2}, "Ptr": {"s": "b"}})"));
  EXPECT_EQ(d.P->S, "b");
  EXPECT_EQ(d.P->I, 2);
}

TEST(StratumReader, ExactNameBeatsCaseFoldedOne) {
  Doc d;
  // "exact" goes to exactcase although ExactCase comes first in the schema, because an exact match
  // is preferred. ExactCase gets 2 from "Exact" and then 3 from "EXACT".
  ASSERT_FALSE(Read(d, R"({"exact": 1, "Exact": 2, "EXACT": 3})"));
  EXPECT_EQ(d.exactcase, 1);
  EXPECT_EQ(d.ExactCase, 3);  // "EXACT" matches no name exactly: the first folded one
  Doc e;
  ASSERT_FALSE(Read(e, R"({"Hidden": "h", "-": "x"})"));
  EXPECT_EQ(e.Hidden, "");
}

TEST(StratumReader, IntegersMustBePlainAndInRange) {
  struct Case {
    const char* num;
    bool ok;
    int64_t want;
  };
  // The range ends on both sides are accepted and the numbers one beyond them refused.
  // 18446744073709551616 is 2^64, which arithmetic that wraps would turn into 0. A fraction or an
  // exponent is refused even where the value is whole, as in 1.0 or 1e2.
  for (const Case& c : {
           Case{"0", true, 0},
           Case{"-0", true, 0},
           Case{"9223372036854775807", true, INT64_MAX},
           Case{"-9223372036854775808", true, INT64_MIN},
           Case{"9223372036854775808", false, 0},
           Case{"-9223372036854775809", false, 0},
           Case{"18446744073709551616", false, 0},
           Case{"1.0", false, 0},
           Case{"1e2", false, 0},
           Case{"1E0", false, 0},
       }) {
    Doc d;
    // No case expects 77, so a refused number that still reached the field, even as 0, would be
    // noticed.
    d.I = 77;
    errors::Error err = Read(d, std::string(R"({"i": )") + c.num + "}");
    EXPECT_EQ(!err, c.ok) << c.num;
    EXPECT_EQ(d.I, c.ok ? c.want : 77) << c.num;
    if (!c.ok) {
      EXPECT_EQ(err.Message(),
                std::string("json: cannot unmarshal number ") + c.num + " into i of type int");
    }
  }
}

TEST(StratumReader, FloatsTakeAnyFiniteNumber) {
  Doc d;
  ASSERT_FALSE(Read(d, R"({"d": 3})"));
  EXPECT_EQ(d.D, 3.0);
  ASSERT_FALSE(Read(d, R"({"d": 0.1})"));
  EXPECT_EQ(d.D, 0.1);
  ASSERT_FALSE(Read(d, R"({"d": 1e-400})"));  // underflows to zero
  EXPECT_EQ(d.D, 0.0);
  d.D = 2;
  EXPECT_TRUE(Read(d, R"({"d": 1e400})"));
  EXPECT_EQ(d.D, 2.0);
}

TEST(StratumReader, TypeMismatchAppliesTheRestAndReportsTheFirst) {
  Doc d;
  // Besides "s", the members "b", "ptr.i", "list", "map", "val" and "d" also have the wrong type,
  // yet the message names the earliest in the text and "i" is still set to 4.
  errors::Error err = Read(d, R"({"s": 1, "i": 4, "b": "yes", "ptr": {"i": "x", "s": "ok"},
                                  "list": {}, "map": [], "val": 3, "d": true})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number 1 into s of type string");
  EXPECT_EQ(d.I, 4);
  EXPECT_FALSE(d.B);
  ASSERT_NE(d.P, nullptr);
  EXPECT_EQ(d.P->S, "ok");

  struct Case {
    const char* json;
    const char* msg;
  };
  // The path in a message joins members and map keys with dots and puts list positions in
  // brackets, as in ptr.i, map.a and list[0]. Of the values here, only numbers are given with
  // their text; the outermost value has no path and is named in words.
  for (const Case& c : {
           Case{R"({"b": 1})", "json: cannot unmarshal number 1 into b of type bool"},
           Case{R"({"i": "8080"})", "json: cannot unmarshal string into i of type int"},
           Case{R"({"i": true})", "json: cannot unmarshal bool into i of type int"},
           Case{R"({"ptr": {"i": "x"}})", "json: cannot unmarshal string into ptr.i of type int"},
           Case{R"({"ptr": []})", "json: cannot unmarshal array into ptr of type struct"},
           Case{R"({"list": [1]})", "json: cannot unmarshal number 1 into list[0] of type string"},
           Case{R"({"map": {"a": "b"}})", "json: cannot unmarshal string into map.a of type int"},
           Case{R"([])", "json: cannot unmarshal array into the top-level value of type struct"},
           Case{R"("x")", "json: cannot unmarshal string into the top-level value of type struct"},
       }) {
    Doc e;
    errors::Error err = Read(e, c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message(), c.msg);
  }
}

TEST(StratumReader, MalformedInputChangesNothing) {
  for (const char* text : {
           "", "   ", "{", R"({"i": 1,})", R"({"i": 1} x)", R"({"i": 1}{"i": 2})",
           R"({"i": 01})", R"({'i': 1})", R"({"i": 1} // c)", "{\"s\": \"\xff\"}",
           R"({"i": 1, "s": "unterminated)", "nul",
       }) {
    Doc d = Filled();
    d.I = 5;
    errors::Error err = Read(d, text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message().rfind("json: ", 0), 0u) << err.Message();
    EXPECT_EQ(d.I, 5) << text;
  }
  struct Case {
    const char* text;
    const char* msg;
  };
  // Offsets count bytes from 0: in {"i": 1} z the closing brace is at 7, the space at 8 and the z
  // at 9. The byte 0xff, which is not printable, shows as a hex escape.
  for (const Case& c : {
           Case{R"({"i": 1} z)", "json: invalid character 'z' after top-level value at offset 9"},
           Case{R"({"i": 1,)", "json: unexpected end of JSON input"},
           Case{"", "json: unexpected end of JSON input"},
           Case{R"({"i":})", "json: syntax error at offset 5: invalid character '}'"},
           Case{"{\"s\": \"\xff\"}", "json: syntax error at offset 7: invalid character '\\xff'"},
       }) {
    Doc d;
    EXPECT_EQ(Read(d, c.text).Message(), c.msg) << c.text;
  }
}

TEST(StratumReader, TrailingWhiteSpaceIsFine) {
  Doc d;
  ASSERT_FALSE(Read(d, "\t{\"i\": 2}\r\n  \n"));
  EXPECT_EQ(d.I, 2);
}

TEST(StratumReader, StringsAreDecoded) {
  Doc d;
  ASSERT_FALSE(Read(d, R"({"s": "a\"b\\c\u00e9\n\ud83d\ude00"})"));
  EXPECT_EQ(d.S, "a\"b\\c\xc3\xa9\n\xf0\x9f\x98\x80");
}

// An escape of half a surrogate pair is valid JSON but stands for no
// character: it reads as U+FFFD, and the file is not refused for it.
TEST(StratumReader, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    const char* json;
    const char* want;
  };
  for (const Case& c : {
           Case{R"({"s": "\ud800"})", "\xef\xbf\xbd"},
           Case{R"({"s": "\uDC00"})", "\xef\xbf\xbd"},
           Case{R"({"s": "a\ud800b"})", "a\xef\xbf\xbd" "b"},
           Case{R"({"s": "\ud800\u0041"})", "\xef\xbf\xbd" "A"},
           Case{R"({"s": "\ud800\n"})", "\xef\xbf\xbd\n"},
           Case{R"({"s": "\udc00\ud800"})", "\xef\xbf\xbd\xef\xbf\xbd"},
           // The first high half has no partner; the second one has.
           Case{R"({"s": "\ud800\ud83d\ude00"})", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
           Case{R"({"s": "\ud83d\ude00\ude00"})", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
           // An escaped backslash: the "u" that follows is plain text.
           Case{R"({"s": "\\ud800"})", "\\ud800"},
           Case{R"({"s": "\\\ud800"})", "\\\xef\xbf\xbd"},
           // In member names too, and in members that match no field.
           Case{R"({"\ud800": "x", "ignored": ["\udfff"], "s": "ok"})", "ok"},
           Case{R"({"s\udc00": "x", "s": "kept"})", "kept"},
       }) {
    Doc d;
    errors::Error err = Read(d, c.json);
    ASSERT_OK(err) << c.json;
    EXPECT_EQ(d.S, c.want) << c.json;
  }
  // Text outside strings is left alone: a malformed input stays malformed.
  Doc d;
  d.I = 5;
  EXPECT_TRUE(Read(d, R"({"i": 1, \ud800})"));
  EXPECT_TRUE(Read(d, R"({"s": "\ud80"})"));
  EXPECT_EQ(d.I, 5);
}

TEST(StratumReader, DeepNestingOfIgnoredMembersIsAccepted) {
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  Doc d;
  // "i" comes after the 1000 nested arrays, so it is read only if the skipping ends at the right
  // bracket.
  ASSERT_FALSE(Read(d, R"({"ignored": )" + deep + R"(, "i": 3})")) ;
  EXPECT_EQ(d.I, 3);
}

TEST(StratumWriter, WritesMembersInFieldOrderUnderJSONNames) {
  Doc d = Filled();
  d.Hidden = "h";
  EXPECT_EQ(stratum::ToJSON(d),
            R"({"b":true,"i":5,"d":1.5,"s":"s0","list":["a","b"],"map":{"k":1},)"
            R"("ptr":{"s":"p","i":2},"val":{"s":"v","i":3},"Exact":0,"exact":0})");
  Doc e;
  e.S = "q\"\n\x01";
  std::string text = stratum::ToJSON(e);
  EXPECT_NE(text.find(R"("s":"q\"\n\u0001")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ptr":null)"), std::string::npos) << text;
  Doc back;
  ASSERT_FALSE(Read(back, text));
  EXPECT_EQ(back.S, e.S);
}

// Kinds that neither form has a spelling for.
struct Odd {
  std::function<void()> Fn;
  // Doc's integers are int64_t; an int32_t is not treated as a number and is written as <int32>
  // or, in JSON, as null.
  int32_t N = 0;
  static std::vector<stratum::Field> Schema() {
    return {F("Fn", &Odd::Fn, {{"json", "fn"}}), F("N", &Odd::N, {{"json", "n"}})};
  }
};

template <class T>
std::string Readable(const T& v) {
  std::string out;
  stratum::Format(stratum::TypeOf<T>(), &v, out);
  return out;
}

// The readable form and JSON walk a tree alike; each spells it its own way.
TEST(StratumWriter, ReadableAndJSONFormsOfOneTree) {
  Doc many = Filled();
  // JSON has no NaN or infinity, so D comes out as null there and as NaN, +Inf or -Inf in the
  // readable form.
  many.D = std::nan("");
  many.L = {"a", "b", "c"};
  many.M = {{"j", 1}, {"k", 2}};
  // The readable form does print Hidden: the name "-" matters to JSON only.
  many.Hidden = "h";
  Doc inf;
  inf.D = -HUGE_VAL;
  inf.P = std::make_shared<Leaf>();
  Doc posInf;
  posInf.D = HUGE_VAL;
  struct Case {
    const char* name;
    std::string readable, json, want_readable, want_json;
  };
  // An empty string prints as nothing between its separators, which is why the first readable text
  // has two spaces in a row before the list.
  const Case cases[] = {
      {"empty", Readable(Doc{}), stratum::ToJSON(Doc{}), "{false 0 0  [] map[] <nil> { 0}  0 0}",
       R"({"b":false,"i":0,"d":0,"s":"","list":[],"map":{},"ptr":null,"val":{"s":"","i":0},"Exact":0,"exact":0})"},
      {"several elements", Readable(many), stratum::ToJSON(many),
       "{true 5 NaN s0 [a b c] map[j:1 k:2] &{p 2} {v 3} h 0 0}",
       R"({"b":true,"i":5,"d":null,"s":"s0","list":["a","b","c"],"map":{"j":1,"k":2},)"
       R"("ptr":{"s":"p","i":2},"val":{"s":"v","i":3},"Exact":0,"exact":0})"},
      {"infinite", Readable(inf), stratum::ToJSON(inf), "{false 0 -Inf  [] map[] &{ 0} { 0}  0 0}",
       R"({"b":false,"i":0,"d":null,"s":"","list":[],"map":{},"ptr":{"s":"","i":0},"val":{"s":"","i":0},)"
       R"("Exact":0,"exact":0})"},
      {"positive infinity", Readable(posInf), stratum::ToJSON(posInf), "{false 0 +Inf  [] map[] <nil> { 0}  0 0}",
       R"({"b":false,"i":0,"d":null,"s":"","list":[],"map":{},"ptr":null,"val":{"s":"","i":0},"Exact":0,"exact":0})"},
      {"other kinds", Readable(Odd{}), stratum::ToJSON(Odd{}), "{<func> <int32>}", R"({"fn":null,"n":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.readable, c.want_readable) << c.name;
    EXPECT_EQ(c.json, c.want_json) << c.name;
  }
}

}  // namespace
