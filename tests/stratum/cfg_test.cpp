#include "stratum/cfg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "tests/support/error_assert.h"

namespace {

using stratum::F;

// Serves as the list element. Keys use the first argument of F, while the json tag names the
// member in the source, so "n" in the JSON is read back as Items[0].N.
struct Item {
  std::string Name;
  int64_t N = 0;
  static std::vector<stratum::Field> Schema() {
    return {F("Name", &Item::Name, {{"json", "name"}}), F("N", &Item::N, {{"json", "n"}})};
  }
};

struct Section {
  std::string Host;
  int64_t Port = 0;
  static std::vector<stratum::Field> Schema() {
    return {F("Host", &Section::Host, {{"json", "host"}}),
            F("Port", &Section::Port, {{"json", "port"}})};
  }
};

// Has a field for each kind of table the store keeps, plus two environment fields. Schema order
// decides the order of values in the printed record, and an added field changes the exact key sets
// and line counts expected below.
struct Tree {
  bool On = false;
  int64_t Count = 0;
  double Ratio = 0;
  std::string Title;
  std::map<std::string, int64_t> Limits;
  std::vector<Item> Items;
  std::shared_ptr<Section> Net;
  std::string ApiKey;   // environment only
  int64_t Workers = 0;  // environment only, of integer kind
  static std::vector<stratum::Field> Schema() {
    return {
        F("On", &Tree::On, {{"json", "on"}}),
        F("Count", &Tree::Count, {{"json", "count"}}),
        F("Ratio", &Tree::Ratio, {{"json", "ratio"}}),
        F("Title", &Tree::Title, {{"json", "title"}}),
        F("Limits", &Tree::Limits, {{"json", "limits"}}),
        F("Items", &Tree::Items, {{"json", "items"}}),
        F("Net", &Tree::Net, {{"json", "net"}}),
        F("ApiKey", &Tree::ApiKey, {{"json", "apiKey"}, {"cfg", "env"}}),
        F("Workers", &Tree::Workers, {{"json", "workers"}, {"cfg", "env"}}),
    };
  }
};

// Makes key comparisons independent of the order in which a table lists its keys. Duplicates
// collapse in the set, so a key listed twice would not be noticed here.
std::set<std::string> Sorted(std::vector<std::string> v) { return {v.begin(), v.end()}; }

// Gives a test a known environment: the named variables are unset on construction and put back on
// destruction, including when an ASSERT returns early. It must be created before the test's own
// setenv calls, which it would otherwise erase, and must name each variable the test changes. The
// environment belongs to the whole process, so tests using this cannot share a process
// concurrently.
class EnvGuard {
 public:
  // Names must be distinct. A repeated name would be saved a second time as unset, and the
  // destructor, going forward through the list, would restore the value and then remove it again.
  EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = getenv(n);
      // The optional separates a variable that was unset from one set to the empty string, so each
      // is restored as it was. The value is copied before unsetenv because the pointer from getenv
      // may not stay valid after the environment changes.
      saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Supplies values for the two environment fields as well, so the tests can show that "from-file"
// and 99 do not reach the store's tables.
const char* kFull = R"({
  "on": true, "count": 7, "ratio": 0.25, "title": "t",
  "limits": {"a": 1, "b": 2},
  "items": [{"name": "x", "n": 1}, {"name": "y", "n": 2}],
  "net": {"host": "h", "port": 80},
  "apiKey": "from-file", "workers": 99
})";

TEST(StratumWalk, RecordsEveryReachableKeyInItsTable) {
  EnvGuard env{"APIKEY", "WORKERS"};
  setenv("APIKEY", "k1", 1);
  auto cfg = stratum::New(std::make_shared<Tree>());
  auto [store, err] = cfg->Load(stratum::JSONStr(kFull));
  ASSERT_OK(err);
  EXPECT_EQ(store, cfg.get());

  EXPECT_EQ(Sorted(cfg->BoolKeys()), (std::set<std::string>{"On"}));
  EXPECT_EQ(Sorted(cfg->IntKeys()),
            (std::set<std::string>{"Count", "Items[0].N", "Items[1].N", "Net.Port"}));
  EXPECT_EQ(Sorted(cfg->FloatKeys()), (std::set<std::string>{"Ratio"}));
  // Environment fields are recorded as text under ENV.<NAME> only, whatever
  // their kind and whatever the file says.
  EXPECT_EQ(Sorted(cfg->StringKeys()),
            (std::set<std::string>{"Title", "Items[0].Name", "Items[1].Name", "Net.Host",
                                   "ENV.APIKEY", "ENV.WORKERS"}));
  // A map is one value: its entries have no keys of their own.
  EXPECT_EQ(Sorted(cfg->MapKeys()), (std::set<std::string>{"Limits"}));
  EXPECT_EQ(Sorted(cfg->SliceKeys()), (std::set<std::string>{"Items"}));
  EXPECT_EQ(Sorted(cfg->StructKeys()),
            (std::set<std::string>{"", "Items[0]", "Items[1]", "Net"}));

  EXPECT_EQ(cfg->GrabInt("Items[1].N"), 2);
  EXPECT_EQ(cfg->GrabString("Items[0].Name"), "x");
  EXPECT_EQ(cfg->GrabString("ENV.APIKEY"), "k1");
  EXPECT_EQ(cfg->String("ENV.WORKERS"), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(cfg->GrabFloat("Ratio"), 0.25);
  EXPECT_TRUE(cfg->GrabBool("On"));

  auto limits = std::any_cast<std::map<std::string, int64_t>>(cfg->GrabMap("Limits"));
  EXPECT_EQ(limits, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  auto items = std::any_cast<std::vector<Item>>(cfg->GrabSlice("Items"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Name, "y");
  auto root = std::any_cast<Tree>(cfg->GrabStruct(""));
  EXPECT_EQ(root.Count, 7);
  // The template still holds the file's value of the environment field; the
  // store simply never reads it.
  EXPECT_EQ(root.ApiKey, "from-file");
  auto net = std::any_cast<Section>(cfg->GrabStruct("Net"));
  EXPECT_EQ(net.Port, 80);
}

// Both loads fill the same template. The second walk has to replace the root record, so the count
// read back is 2 and not the 1 recorded first.
TEST(StratumWalk, RecordCopyIsTakenAtWalkTime) {
  EnvGuard env{"APIKEY", "WORKERS"};
  auto cfg = stratum::New(std::make_shared<Tree>());
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"({"count": 1})")).second);
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"({"count": 2})")).second);
  EXPECT_EQ(std::any_cast<Tree>(cfg->GrabStruct("")).Count, 2);
}

TEST(StratumGetters, AbsentKeysGiveZeroDefaultOrFalse) {
  auto cfg = stratum::New(std::make_shared<Tree>());
  EXPECT_EQ(cfg->Bool("nope"), (std::pair<bool, bool>{false, false}));
  EXPECT_EQ(cfg->Int("nope"), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(cfg->Float("nope"), (std::pair<double, bool>{0.0, false}));
  EXPECT_EQ(cfg->String("nope"), (std::pair<std::string, bool>{"", false}));
  // The braced list compiles only because the three getters return the same pair type. An absent
  // key gives an empty any, not one holding an empty map or list.
  for (auto [v, ok] : {cfg->Map("nope"), cfg->Slice("nope"), cfg->Struct("nope")}) {
    EXPECT_FALSE(ok);
    EXPECT_FALSE(v.has_value());
  }

  EXPECT_TRUE(cfg->BoolOr("nope", true));
  EXPECT_EQ(cfg->IntOr("nope", 42), 42);
  EXPECT_EQ(cfg->FloatOr("nope", 1.5), 1.5);
  EXPECT_EQ(cfg->StringOr("nope", "dflt"), "dflt");
  // The fallbacks are plain ints, which are neither maps, lists nor records: the Or getters return
  // the fallback as given without checking its type.
  EXPECT_EQ(std::any_cast<int>(cfg->MapOr("nope", std::any(1))), 1);
  EXPECT_EQ(std::any_cast<int>(cfg->SliceOr("nope", std::any(2))), 2);
  EXPECT_EQ(std::any_cast<int>(cfg->StructOr("nope", std::any(3))), 3);

  EXPECT_FALSE(cfg->GrabBool("nope"));
  EXPECT_EQ(cfg->GrabInt("nope"), 0);
  EXPECT_EQ(cfg->GrabFloat("nope"), 0.0);
  EXPECT_EQ(cfg->GrabString("nope"), "");
  EXPECT_FALSE(cfg->GrabMap("nope").has_value());
  EXPECT_FALSE(cfg->GrabSlice("nope").has_value());
  EXPECT_FALSE(cfg->GrabStruct("nope").has_value());
}

// One key name can exist in several tables independently. With "k" set only as an integer, BoolOr
// returns its fallback true, while IntOr returns the stored 5 and ignores its fallback 1.
TEST(StratumGetters, EachFamilyReadsOnlyItsOwnTable) {
  auto cfg = stratum::New(std::make_shared<Tree>());
  cfg->SetInt("k", 5);
  EXPECT_FALSE(cfg->Bool("k").second);
  EXPECT_FALSE(cfg->String("k").second);
  EXPECT_FALSE(cfg->Float("k").second);
  EXPECT_TRUE(cfg->BoolOr("k", true));
  EXPECT_EQ(cfg->IntOr("k", 1), 5);

  cfg->SetBool("b", true);
  cfg->SetFloat("f", 2.5);
  cfg->SetString("s", "v");
  cfg->SetStruct("r", std::any(Section{"h", 1}));
  EXPECT_EQ(cfg->Bool("b"), (std::pair<bool, bool>{true, true}));
  EXPECT_EQ(cfg->Float("f"), (std::pair<double, bool>{2.5, true}));
  EXPECT_EQ(cfg->StringOr("s", ""), "v");
  EXPECT_EQ(std::any_cast<Section>(cfg->GrabStruct("r")).Host, "h");
  EXPECT_FALSE(cfg->Int("b").second);
}

TEST(StratumLoad, LaterSourceWinsAndOverwritesSetters) {
  EnvGuard env{"APIKEY", "WORKERS"};
  auto cfg = stratum::New(std::make_shared<Tree>());
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"({"count": 1, "title": "a"})")).second);
  // Setters take the path key "Count", not the JSON name "count", and write to the table without
  // touching the template. That is why the next walk puts the template's value over the 100.
  cfg->SetInt("Count", 100);
  cfg->SetString("Other", "kept");
  EXPECT_EQ(cfg->GrabInt("Count"), 100);
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"({"count": 2})")).second);
  EXPECT_EQ(cfg->GrabInt("Count"), 2);
  // The second source has no title, so decoding leaves "a" in the template and the walk records it
  // again.
  EXPECT_EQ(cfg->GrabString("Title"), "a");  // only in the first source
  EXPECT_EQ(cfg->GrabString("Other"), "kept");  // no walk reaches it
}

// A nested section is merged, not replaced: the second source changes port from 1 to 2 inside the
// existing Section, and host "a" survives because that source does not mention it.
TEST(StratumLoad, SeveralSourcesInOneCallApplyInOrder) {
  EnvGuard env{"APIKEY", "WORKERS"};
  auto cfg = stratum::New(std::make_shared<Tree>());
  auto [s, err] = cfg->Load(stratum::JSONStr(R"({"net": {"host": "a", "port": 1}})"),
                            stratum::JSONStr(R"({"net": {"port": 2}})"));
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg->GrabString("Net.Host"), "a");
  EXPECT_EQ(cfg->GrabInt("Net.Port"), 2);
}

// Sources are decoded and walked one at a time. The first is already recorded when the missing
// file ends the call, and the third is never applied, so Count stays 1 and does not become 3.
TEST(StratumLoad, StopsAtFirstFailingSource) {
  EnvGuard env{"APIKEY", "WORKERS"};
  auto cfg = stratum::New(std::make_shared<Tree>());
  auto [s, err] = cfg->Load(stratum::JSONStr(R"({"count": 1})"),
                            stratum::JSON("/nonexistent/dir/x.json"),
                            stratum::JSONStr(R"({"count": 3})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(err.IsNotExist());
  EXPECT_NE(err.Message().find("/nonexistent/dir/x.json"), std::string::npos);
  EXPECT_NE(err.Message().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(cfg->GrabInt("Count"), 1);
  EXPECT_EQ(std::any_cast<Tree>(cfg->GrabStruct("")).Count, 1);
}

TEST(StratumLoad, NullSectionKeepsEarlierValuesAndWarnsUnderDebug) {
  EnvGuard env{"APIKEY", "WORKERS"};
  auto tmpl = std::make_shared<Tree>();
  auto cfg = stratum::New(tmpl);
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"({"net": {"host": "h", "port": 8}})")).second);

  // Without debug the walk is silent.
  testing::internal::CaptureStdout();
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"({"net": null})")).second);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The JSON null clears the pointer in the template, but the walk does not remove entries
  // recorded earlier. The template and the tables therefore disagree about Net from here on.
  EXPECT_EQ(tmpl->Net, nullptr);
  EXPECT_EQ(cfg->GrabString("Net.Host"), "h");
  EXPECT_EQ(cfg->GrabInt("Net.Port"), 8);

  cfg->Debug();
  testing::internal::CaptureStdout();
  // An empty object leaves Net null from the previous load, so this walk meets the null section
  // again and, with debug on, reports it. The load still succeeds.
  ASSERT_FALSE(cfg->Load(stratum::JSONStr("{}")).second);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "stratum: warning: Net(kind=invalid) is zero value\n");
  EXPECT_EQ(cfg->GrabInt("Net.Port"), 8);
}

// A source that is just null, even with spaces around it, leaves the template alone. This differs
// from null given for a field, which clears that pointer.
TEST(StratumLoad, WholeSourceNullChangesNothing) {
  EnvGuard env{"APIKEY", "WORKERS"};
  auto tmpl = std::make_shared<Tree>();
  auto cfg = stratum::New(tmpl);
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"({"count": 4, "net": {"port": 1}})")).second);
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(" null ")).second);
  EXPECT_EQ(tmpl->Count, 4);
  ASSERT_NE(tmpl->Net, nullptr);
  EXPECT_EQ(cfg->GrabInt("Net.Port"), 1);
}

// New accepts a null template; the failure appears as an error from Load. The typed null pointer
// is needed so that New can deduce the template type.
TEST(StratumLoad, AbsentTemplateCannotBeRead) {
  auto cfg = stratum::New(std::shared_ptr<Tree>());
  EXPECT_TRUE(cfg->Load(stratum::JSONStr("{}")).second);
}

// The cfg tag is a comma-separated list, and here both options apply. The file's token value does
// not satisfy the requirement, because only the environment is consulted.
TEST(StratumEnv, RequiredVariableMustBeSet) {
  struct Req {
    std::string Token;
    std::string Later;
    static std::vector<stratum::Field> Schema() {
      return {F("Token", &Req::Token, {{"json", "token"}, {"cfg", "required,env"}}),
              F("Later", &Req::Later, {{"json", "later"}})};
    }
  };
  EnvGuard env{"TOKEN"};
  auto cfg = stratum::New(std::make_shared<Req>());
  auto [s, err] = cfg->Load(stratum::JSONStr(R"({"token": "t", "later": "x"})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Message(), "stratum: warning: TOKEN must be defined as an environment");
  EXPECT_FALSE(cfg->String("ENV.TOKEN").second);

  // Set but empty counts as defined, so the same field that failed above now loads and is recorded
  // as "".
  setenv("TOKEN", "", 1);
  ASSERT_FALSE(cfg->Load(stratum::JSONStr("{}")).second);
  EXPECT_EQ(cfg->String("ENV.TOKEN"), (std::pair<std::string, bool>{"", true}));
  EXPECT_FALSE(cfg->String("Token").second);
  // The source just loaded was empty. "x" comes from the failed load, which had decoded its JSON
  // into the template before the walk stopped at Token.
  EXPECT_EQ(cfg->GrabString("Later"), "x");

  // Variables are read again on every walk.
  setenv("TOKEN", "v2", 1);
  ASSERT_FALSE(cfg->Load(stratum::JSONStr("{}")).second);
  EXPECT_EQ(cfg->GrabString("ENV.TOKEN"), "v2");
}

// The required option has an effect only together with env: NAME is unset and the load still
// succeeds. Without a json tag, the source member is matched by the field name "Name".
TEST(StratumEnv, RequiredWithoutEnvIsAPlainField) {
  struct R {
    std::string Name;
    static std::vector<stratum::Field> Schema() {
      return {F("Name", &R::Name, {{"cfg", "required"}})};
    }
  };
  EnvGuard env{"NAME"};
  auto cfg = stratum::New(std::make_shared<R>());
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"({"Name": "n"})")).second);
  EXPECT_EQ(cfg->GrabString("Name"), "n");
  EXPECT_FALSE(cfg->String("ENV.NAME").second);
}

// Places an accepted field ahead of one of type T, so a test can see what the walk recorded before
// it reached the refused kind.
template <class T>
struct One {
  int64_t Before = 0;
  T Bad{};
  static std::vector<stratum::Field> Schema() {
    return {F("Before", &One::Before), F("Bad", &One::Bad)};
  }
};

// The source sets only Before, so Bad keeps its default value and the refusal depends on its type
// alone. A failed ASSERT leaves just this helper, and the caller goes on with the next type; the
// kind text in the messages shows which one failed.
template <class T>
void ExpectRefused(const std::string& kind) {
  auto cfg = stratum::New(std::make_shared<One<T>>());
  auto [s, err] = cfg->Load(stratum::JSONStr(R"({"Before": 3})"));
  ASSERT_TRUE(err) << kind;
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Message(), "stratum: Bad(kind=" + kind + ") is not supproted");
  // Entries recorded before the failure stay.
  EXPECT_EQ(cfg->Int("Before"), (std::pair<int64_t, bool>{3, true})) << kind;
  // Breadth-first: the root record is recorded before its fields are walked.
  EXPECT_TRUE(cfg->Struct("").second);
}

TEST(StratumWalk, RefusesKindsItCannotRecord) {
  ExpectRefused<float>("float32");
  ExpectRefused<int32_t>("int32");
  // Where int64_t is long, long long is a distinct type of the same width, so it is refused
  // although its kind is reported as int64. On a platform where int64_t is long long, this line
  // would test the accepted type and fail.
  ExpectRefused<long long>("int64");
  ExpectRefused<uint8_t>("uint8");
  ExpectRefused<uint64_t>("uint64");
  ExpectRefused<std::array<int64_t, 2>>("array");
  ExpectRefused<std::any>("interface");
  ExpectRefused<std::function<void()>>("func");
  ExpectRefused<std::complex<double>>("complex128");
}

TEST(StratumWalk, RefusedKindInsideListElementNamesItsPath) {
  struct El {
    float X = 0;
    static std::vector<stratum::Field> Schema() { return {F("X", &El::X)}; }
  };
  struct L {
    std::vector<El> Els;
    static std::vector<stratum::Field> Schema() { return {F("Els", &L::Els)}; }
  };
  // The list is filled in advance because "{}" adds no elements, and the expected path needs an
  // Els[0] to name. Both elements hold the refused kind, and the error reports the first.
  auto cfg = stratum::New(std::make_shared<L>(L{{El{}, El{}}}));
  auto [s, err] = cfg->Load(stratum::JSONStr("{}"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stratum: Els[0].X(kind=float32) is not supproted");
}

// With a list as the root, the path prefix is empty and elements are keyed "0" and "1" without
// brackets, unlike Items[0] below a named field. The list itself is stored under the empty key.
TEST(StratumWalk, TemplateReferringToAListGivesIndexKeys) {
  auto cfg = stratum::New(std::make_shared<std::vector<std::string>>());
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"(["a", "b"])")).second);
  EXPECT_EQ(Sorted(cfg->StringKeys()), (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(cfg->GrabString("1"), "b");
  EXPECT_EQ(Sorted(cfg->SliceKeys()), (std::set<std::string>{""}));

  // A list of references with an absent element warns with its path.
  auto cfg2 = stratum::New(std::make_shared<std::vector<std::shared_ptr<Section>>>());
  cfg2->Debug();
  testing::internal::CaptureStdout();
  ASSERT_FALSE(cfg2->Load(stratum::JSONStr(R"([{"port": 1}, null])")).second);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "stratum: warning: 1(kind=invalid) is zero value\n");
  EXPECT_EQ(cfg2->GrabInt("0.Port"), 1);
  // The null element adds no keys: only 0.Port exists, and there is no 1.Port with a zero value.
  EXPECT_EQ(Sorted(cfg2->IntKeys()), (std::set<std::string>{"0.Port"}));
}

TEST(StratumPrint, WritesOneLinePerEntryInTableOrder) {
  EnvGuard env{"APIKEY", "WORKERS"};
  setenv("APIKEY", "k", 1);
  auto cfg = stratum::New(std::make_shared<Tree>());
  ASSERT_FALSE(cfg->Load(stratum::JSONStr(R"({
    "on": true, "count": 7, "ratio": 0.25, "title": "t", "limits": {"b": 2, "a": 1},
    "items": [{"name": "x", "n": 1}], "net": {"host": "h", "port": 80}})"))
                   .second);
  testing::internal::CaptureStdout();
  cfg->Print();
  std::string out = testing::internal::GetCapturedStdout();

  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t nl = out.find('\n', pos);
    // Each line must end in a newline, the last one included; output cut off without one fails
    // here.
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Table order is fixed; order within a table is not.
  auto group = [&](std::size_t from, std::size_t n) {
    return std::set<std::string>(lines.begin() + from, lines.begin() + from + n);
  };
  // Printed the way Go's %f prints them.
  testing::internal::CaptureStdout();
  // A second store keeps these values out of the output under test. Setters accept keys that no
  // schema field has, and the finite value is padded to six decimals.
  auto floats = stratum::New(std::make_shared<Tree>());
  floats->SetFloat("nan", std::nan(""));
  floats->SetFloat("inf", HUGE_VAL);
  floats->SetFloat("-inf", -HUGE_VAL);
  floats->SetFloat("neg", -0.5);
  floats->Print();
  std::string fout = testing::internal::GetCapturedStdout();
  for (const char* line : {"nan:float = NaN\n", "inf:float = +Inf\n", "-inf:float = -Inf\n",
                           "neg:float = -0.500000\n"}) {
    EXPECT_NE(fout.find(line), std::string::npos) << line << " in " << fout;
  }

  // The terms are the entries per table in print order: bool, int, float, string, map, slice,
  // struct, 15 in total. The offsets passed to group are their running sums, 0, 1, 4, 5, 10, 11
  // and 12, so a new entry in one table shifts the offsets after it.
  ASSERT_EQ(lines.size(), 1u + 3 + 1 + 5 + 1 + 1 + 3);
  EXPECT_EQ(group(0, 1), (std::set<std::string>{"On:bool = true"}));
  EXPECT_EQ(group(1, 3), (std::set<std::string>{"Count:int = 7", "Items[0].N:int = 1",
                                                "Net.Port:int = 80"}));
  EXPECT_EQ(group(4, 1), (std::set<std::string>{"Ratio:float = 0.250000"}));
  EXPECT_EQ(group(5, 5),
            (std::set<std::string>{"Title:string = t", "Items[0].Name:string = x",
                                   "Net.Host:string = h", "ENV.APIKEY:string = k",
                                   "ENV.WORKERS:string = "}));
  // The source lists b before a, but std::map iterates in key order, so a is printed first.
  EXPECT_EQ(group(10, 1), (std::set<std::string>{"Limits:map = map[a:1 b:2]"}));
  EXPECT_EQ(group(11, 1), (std::set<std::string>{"Items:slice = [{x 1}]"}));
  // The root line starts with a colon because its key is empty. Inside it Net is shown as a
  // pointer, &{h 80}, while its own entry prints {h 80}. The two spaces before the final 0
  // surround an empty ApiKey: the record shows the template's value, not the "k" read from the
  // environment.
  EXPECT_EQ(group(12, 3),
            (std::set<std::string>{"Net:struct = {h 80}", "Items[0]:struct = {x 1}",
                                   ":struct = {true 7 0.25 t map[a:1 b:2] [{x 1}] &{h 80}  0}"}));
}

}  // namespace
