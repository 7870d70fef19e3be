#include "src/server/flags.h"

#include <gtest/gtest.h>

#include "tests/support/error_assert.h"

namespace {

using server::Options;

struct ParseRun {
  Options opts;
  errors::Error err;
  std::string out;
  std::string errout;
};

ParseRun Parse(std::vector<std::string> args, std::string argv0 = "/usr/local/bin/ferrydock") {
  args.insert(args.begin(), std::move(argv0));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ParseRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::tie(r.opts, r.err) = server::ParseFlags(int(args.size()), argv.data());
  r.errout = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

const char* kHelp =
    "Usage:\n"
    "  ferrydock [OPTIONS]\n"
    "\n"
    "Application Options:\n"
    "  -h, --host=  server hostname\n"
    "  -p, --port=  server port\n"
    "  -d, --debug  debug mode\n"
    "  -c=          config path\n"
    "\n"
    "Help Options:\n"
    "  -h, --help   Show this help message\n"
    "\n";

TEST(ParseFlags, AcceptedSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int64_t port;
    bool debug;
    std::vector<std::string> configs;
  };
  const Case cases[] = {
      {{}, "", 0, false, {}},
      {{"--host", "example.org"}, "example.org", 0, false, {}},
      {{"--host=example.org"}, "example.org", 0, false, {}},
      {{"--host=a=b"}, "a=b", 0, false, {}},
      {{"--host="}, "", 0, false, {}},
      {{"--host", "h1", "--host=h2"}, "h2", 0, false, {}},
      {{"-p", "8080"}, "", 8080, false, {}},
      {{"-p8080"}, "", 8080, false, {}},
      {{"-p=8080"}, "", 8080, false, {}},
      {{"--port=8080"}, "", 8080, false, {}},
      {{"--port", "8080"}, "", 8080, false, {}},
      {{"-p", "1", "--port", "2"}, "", 2, false, {}},
      {{"-p", "-5"}, "", -5, false, {}},
      {{"--port", "-5"}, "", -5, false, {}},
      {{"-p-5"}, "", -5, false, {}},
      {{"-p", "+7"}, "", 7, false, {}},
      {{"-p", "-9223372036854775808"}, "", INT64_MIN, false, {}},
      {{"-p", "\"42\""}, "", 42, false, {}},
      {{"-d"}, "", 0, true, {}},
      {{"--debug"}, "", 0, true, {}},
      {{"-dp", "8080"}, "", 8080, true, {}},
      {{"-dc", "-"}, "", 0, true, {"-"}},
      {{"-cx=y"}, "", 0, false, {"x=y"}},
      {{"-dd"}, "", 0, true, {}},
      {{"-c", "a.json", "-c", "b.json"}, "", 0, false, {"a.json", "b.json"}},
      {{"-cx.json", "-c=y.json", "-dc", "z.json"}, "", 0, true, {"x.json", "y.json", "z.json"}},
      {{"-c", "\"a b\\tc\\\\\\\"\""}, "", 0, false, {"a b\tc\\\""}},
      {{"--host", "\"\\u00e9\\x41\\101\\U0001F600\""}, "\xc3\xa9" "AA\xf0\x9f\x98\x80", 0, false, {}},
      {{"--host", "a\"b"}, "a\"b", 0, false, {}},  // quoting only when it starts the value
      // Inside quotes, bytes that are not UTF-8 become U+FFFD; escapes give raw bytes.
      {{"--host", "\"a\xff" "b\xc3\xa9\\xff\""}, "a\xef\xbf\xbd" "b\xc3\xa9\xff", 0, false, {}},
      {{"serve", "-p", "1", "extra", "-"}, "", 1, false, {}},
      {{"---weird", "-d"}, "", 0, true, {}},
      {{"-p", "1", "--", "-p", "2", "-x", "--bogus"}, "", 1, false, {}},
      {{"--", "-h"}, "", 0, false, {}},
  };
  for (const Case& c : cases) {
    ParseRun r = Parse(c.args);
    SCOPED_TRACE(Join(c.args));
    ASSERT_OK(r.err);
    EXPECT_EQ(r.opts.Host, c.host);
    EXPECT_EQ(r.opts.Port, c.port);
    EXPECT_EQ(r.opts.Debug, c.debug);
    EXPECT_EQ(r.opts.Configs, c.configs);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.errout, "");
  }
}

TEST(ParseFlags, ParseErrorsAreWrittenAndReturned) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  const Case cases[] = {
      {{"-x"}, "unknown flag `x'"},
      {{"-dx"}, "unknown flag `x'"},
      {{"--xyz"}, "unknown flag `xyz'"},
      {{"--xyz=1"}, "unknown flag `xyz'"},
      {{"--Port=1"}, "unknown flag `Port'"},
      {{"-\xc3\xa9"}, "unknown flag `\xc3\xa9'"},
      // A byte that starts no valid UTF-8 sequence is named as U+FFFD.
      {{"-\xff"}, "unknown flag `\xef\xbf\xbd'"},
      {{"-\xff=1"}, "unknown flag `\xef\xbf\xbd'"},
      {{"-x=1"}, "unknown flag `x'"},
      {{"-\xc0\x80"}, "unknown flag `\xef\xbf\xbd'"},
      {{"-\xed\xa0\x80"}, "unknown flag `\xef\xbf\xbd'"},
      {{"-d\xe2\x82"}, "unknown flag `\xef\xbf\xbd'"},
      {{"-x", "-h"}, "unknown flag `x'"},
      {{"-p"}, "expected argument for flag `-p, --port'"},
      {{"--port"}, "expected argument for flag `-p, --port'"},
      {{"--host"}, "expected argument for flag `-h, --host'"},
      {{"-d", "-c"}, "expected argument for flag `-c'"},
      // In a group only the last letter takes a value, and only from the
      // next argument; a value glued to the group belongs to its first letter.
      {{"-dp8080"}, "expected argument for flag `-p, --port'"},
      {{"-dp=8080"}, "expected argument for flag `-p, --port'"},
      {{"-dpd", "1"}, "expected argument for flag `-p, --port'"},
      {{"-dcz.json"}, "expected argument for flag `-c'"},
      {{"-p", "-x"}, "expected argument for flag `-p, --port', but got option `-x'"},
      {{"--host", "--port"}, "expected argument for flag `-h, --host', but got option `--port'"},
      {{"--host", "-5"}, "expected argument for flag `-h, --host', but got option `-5'"},
      {{"-c", "-d"}, "expected argument for flag `-c', but got option `-d'"},
      {{"-p", "--"}, "expected argument for flag `-p, --port', but got double dash `--'"},
      {{"-c", "--"}, "expected argument for flag `-c', but got double dash `--'"},
      {{"-d=true"}, "bool flag `-d, --debug' cannot have an argument"},
      {{"--debug=false"}, "bool flag `-d, --debug' cannot have an argument"},
      {{"--debug="}, "bool flag `-d, --debug' cannot have an argument"},
      {{"--help=1"}, "bool flag `-h, --help' cannot have an argument"},
      {{"-p", "abc"}, "invalid argument for flag `-p, --port' (expected int): parsing \"abc\": invalid syntax"},
      {{"-p", "1.5"}, "invalid argument for flag `-p, --port' (expected int): parsing \"1.5\": invalid syntax"},
      {{"-p", "0x10"}, "invalid argument for flag `-p, --port' (expected int): parsing \"0x10\": invalid syntax"},
      {{"-p", "-"}, "invalid argument for flag `-p, --port' (expected int): parsing \"-\": invalid syntax"},
      {{"-p="}, "invalid argument for flag `-p, --port' (expected int): parsing \"\": invalid syntax"},
      {{"-pd"}, "invalid argument for flag `-p, --port' (expected int): parsing \"d\": invalid syntax"},
      {{"-p", "9223372036854775808"},
       "invalid argument for flag `-p, --port' (expected int): parsing \"9223372036854775808\": value out of range"},
      {{"-p", "-99999999999999999999"},
       "invalid argument for flag `-p, --port' (expected int): parsing \"-99999999999999999999\": value out of range"},
      {{"-p", "\"12"}, "invalid argument for flag `-p, --port' (expected int): invalid syntax"},
      {{"--host", "\"unterminated"}, "invalid argument for flag `-h, --host' (expected string): invalid syntax"},
      {{"--host", "\"a\"b\""}, "invalid argument for flag `-h, --host' (expected string): invalid syntax"},
      {{"--host", "\"\\'\""}, "invalid argument for flag `-h, --host' (expected string): invalid syntax"},
      {{"--host", "\"\\ud800\""}, "invalid argument for flag `-h, --host' (expected string): invalid syntax"},
      {{"--host", "\"\\400\""}, "invalid argument for flag `-h, --host' (expected string): invalid syntax"},
      {{"-c", "\"bad\\q\""}, "invalid argument for flag `-c' (expected []string): invalid syntax"},
      {{"-c=\"x"}, "invalid argument for flag `-c' (expected []string): invalid syntax"},
  };
  for (const Case& c : cases) {
    ParseRun r = Parse(c.args);
    SCOPED_TRACE(Join(c.args));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.msg);
    EXPECT_EQ(r.errout, c.msg + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ParseFlags, HelpAlwaysWinsTheShortH) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--help"},
      {"-h", "--host", "x"},
      {"-h", "-x"},
      {"-dh"},
      {"-hd"},
      {"--host", "x", "-p", "1", "-h"},
      {"-c", "a", "--help", "--bogus"},
  };
  for (const auto& args : cases) {
    ParseRun r = Parse(args);
    SCOPED_TRACE(Join(args));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), kHelp);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(r.errout, "");
  }
}

TEST(ParseFlags, HelpNamesTheProgramByItsLastPathElement) {
  struct Case {
    std::string argv0, name;
  };
  for (const Case& c : {Case{"ferrydock", "ferrydock"}, Case{"./build/fd", "fd"},
                        Case{"/opt/x/srv/", "srv"}, Case{"/", "/"}}) {
    ParseRun r = Parse({"-h"}, c.argv0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n', 7) + 1), "Usage:\n  " + c.name + " [OPTIONS]\n")
        << c.argv0;
  }
}

TEST(HelpText, WrapsDescriptionsAtTheWidth) {
  EXPECT_EQ(server::HelpText("ferrydock", 80), kHelp);
  EXPECT_EQ(server::HelpText("ferrydock", 37), kHelp);  // longest line fits exactly
  EXPECT_EQ(server::HelpText("p", 24),
            "Usage:\n"
            "  p [OPTIONS]\n"
            "\n"
            "Application Options:\n"
            "  -h, --host=  server\n"
            "               hostname\n"
            "  -p, --port=  server\n"
            "               port\n"
            "  -d, --debug  debug\n"
            "               mode\n"
            "  -c=          config\n"
            "               path\n"
            "\n"
            "Help Options:\n"
            "  -h, --help   Show this\n"
            "               help\n"
            "               message\n"
            "\n");
}

}  // namespace
