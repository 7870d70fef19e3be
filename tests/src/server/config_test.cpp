#include "src/server/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include "src/server/config_tree.h"
#include "stratum/cfg.h"
#include "tests/support/error_assert.h"
#include "tests/support/temp_dir.h"

namespace {

const char* kEnvVars[] = {"TOKENSECRET", "DEFAULTADMIN", "DEFAULTADMINPWD"};

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kEnvVars) {
      const char* old = getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }

  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::shared_ptr<stratum::ICfg> Load(std::vector<std::string> files, server::Options opts = {}) {
    opts.Configs = std::move(files);
    auto [cfg, err] = server::LoadConfig(opts);
    EXPECT_OK(err);
    return cfg;
  }

  errors::Error LoadErr(std::vector<std::string> files) {
    server::Options opts;
    opts.Configs = std::move(files);
    auto [cfg, err] = server::LoadConfig(opts);
    EXPECT_EQ(cfg, nullptr);
    return err;
  }

  testsupport::TempDir tmp_{"ferrydock-config"};
  const std::string dir_ = tmp_.Path();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::set<std::string> Sorted(std::vector<std::string> v) { return {v.begin(), v.end()}; }

TEST(DefaultConfig, IsTheDefaultTreeInFieldOrder) {
  EXPECT_EQ(server::DefaultConfig(),
            R"({"fs":{"root":".","opensLimit":128,"openTTL":60},)"
            R"("secrets":{"tokenSecret":""},)"
            R"("server":{"debug":false,"host":"0.0.0.0","port":8888,"readTimeout":2000,)"
            R"("writeTimeout":86400000,"maxHeaderBytes":512},)"
            R"("users":{"enableAuth":true,"defaultAdmin":"","defaultAdminPwd":"",)"
            R"("cookieTTL":604800,"cookieSecure":false,"cookieHttpOnly":true}})");
}

TEST(NewConfig, HasNoSections) {
  auto c = server::NewConfig();
  EXPECT_EQ(c->Fs, nullptr);
  EXPECT_EQ(c->Secrets, nullptr);
  EXPECT_EQ(c->Server, nullptr);
  EXPECT_EQ(c->Users, nullptr);
}

TEST_F(ConfigTest, DefaultsFillExactlyTheDocumentedEntries) {
  auto icfg = Load({});
  auto* cfg = dynamic_cast<stratum::Cfg*>(icfg.get());
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(Sorted(cfg->BoolKeys()),
            (std::set<std::string>{"Server.Debug", "Users.EnableAuth", "Users.CookieSecure",
                                   "Users.CookieHttpOnly"}));
  EXPECT_EQ(Sorted(cfg->IntKeys()),
            (std::set<std::string>{"Fs.OpensLimit", "Fs.OpenTTL", "Server.Port",
                                   "Server.ReadTimeout", "Server.WriteTimeout",
                                   "Server.MaxHeaderBytes", "Users.CookieTTL"}));
  EXPECT_EQ(Sorted(cfg->StringKeys()),
            (std::set<std::string>{"Fs.Root", "Server.Host", "ENV.TOKENSECRET", "ENV.DEFAULTADMIN",
                                   "ENV.DEFAULTADMINPWD"}));
  EXPECT_EQ(Sorted(cfg->StructKeys()),
            (std::set<std::string>{"", "Fs", "Secrets", "Server", "Users"}));
  EXPECT_TRUE(cfg->FloatKeys().empty());
  EXPECT_TRUE(cfg->MapKeys().empty());
  EXPECT_TRUE(cfg->SliceKeys().empty());

  EXPECT_EQ(cfg->GrabString("Fs.Root"), ".");
  EXPECT_EQ(cfg->GrabInt("Fs.OpensLimit"), 128);
  EXPECT_EQ(cfg->GrabInt("Fs.OpenTTL"), 60);
  EXPECT_EQ(cfg->GrabBool("Server.Debug"), false);
  EXPECT_EQ(cfg->GrabString("Server.Host"), "0.0.0.0");
  EXPECT_EQ(cfg->GrabInt("Server.Port"), 8888);
  EXPECT_EQ(cfg->GrabInt("Server.ReadTimeout"), 2000);
  EXPECT_EQ(cfg->GrabInt("Server.WriteTimeout"), 86400000);
  EXPECT_EQ(cfg->GrabInt("Server.MaxHeaderBytes"), 512);
  EXPECT_EQ(cfg->GrabBool("Users.EnableAuth"), true);
  EXPECT_EQ(cfg->GrabInt("Users.CookieTTL"), 604800);
  EXPECT_EQ(cfg->GrabBool("Users.CookieSecure"), false);
  EXPECT_EQ(cfg->GrabBool("Users.CookieHttpOnly"), true);
  for (const char* k : {"ENV.TOKENSECRET", "ENV.DEFAULTADMIN", "ENV.DEFAULTADMINPWD"}) {
    EXPECT_EQ(cfg->String(k), (std::pair<std::string, bool>{"", true})) << k;
  }
  auto users = std::any_cast<server::UsersCfg>(cfg->GrabStruct("Users"));
  EXPECT_EQ(users.CookieTTL, 604800);
}

TEST_F(ConfigTest, LaterFilesWinMemberByMember) {
  std::string a = File("a.json", R"({"server": {"port": 1000, "host": "10.0.0.1"},
                                     "fs": {"root": "/srv/a"}})");
  std::string b = File("b.json", R"({"server": {"port": 2000}, "users": {"cookieTTL": 5}})");
  auto cfg = Load({a, b});
  EXPECT_EQ(cfg->GrabInt("Server.Port"), 2000);
  EXPECT_EQ(cfg->GrabString("Server.Host"), "10.0.0.1");  // only in A
  EXPECT_EQ(cfg->GrabString("Fs.Root"), "/srv/a");
  EXPECT_EQ(cfg->GrabInt("Users.CookieTTL"), 5);
  EXPECT_EQ(cfg->GrabInt("Server.ReadTimeout"), 2000);  // default survives
  EXPECT_TRUE(cfg->GrabBool("Users.EnableAuth"));

  auto reversed = Load({b, a});
  EXPECT_EQ(reversed->GrabInt("Server.Port"), 1000);
}

TEST_F(ConfigTest, NullSectionOrMemberKeepsEarlierValues) {
  std::string a = File("a.json", R"({"fs": {"root": "/data", "opensLimit": 7}})");
  std::string b = File("b.json", R"({"fs": null, "server": {"port": null, "host": null}})");
  auto cfg = Load({a, b});
  EXPECT_EQ(cfg->GrabString("Fs.Root"), "/data");
  EXPECT_EQ(cfg->GrabInt("Fs.OpensLimit"), 7);
  EXPECT_EQ(cfg->GrabInt("Fs.OpenTTL"), 60);
  EXPECT_EQ(cfg->GrabInt("Server.Port"), 8888);
  EXPECT_EQ(cfg->GrabString("Server.Host"), "0.0.0.0");

  // A section that a later file brings back starts from zero values.
  std::string c = File("c.json", R"({"fs": {"root": "/again"}})");
  auto again = Load({a, b, c});
  EXPECT_EQ(again->GrabString("Fs.Root"), "/again");
  EXPECT_EQ(again->GrabInt("Fs.OpensLimit"), 0);
}

TEST_F(ConfigTest, EnvironmentFieldsIgnoreFilesAndReadVariables) {
  std::string f = File("env.json", R"({"secrets": {"tokenSecret": "from-file"},
      "users": {"defaultAdmin": "file-admin", "defaultAdminPwd": "file-pwd"}})");
  setenv("TOKENSECRET", "s3cret", 1);
  setenv("DEFAULTADMIN", "", 1);
  auto cfg = Load({f});
  EXPECT_EQ(cfg->String("ENV.TOKENSECRET"), (std::pair<std::string, bool>{"s3cret", true}));
  EXPECT_EQ(cfg->String("ENV.DEFAULTADMIN"), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(cfg->String("ENV.DEFAULTADMINPWD"), (std::pair<std::string, bool>{"", true}));
  for (const char* k : {"Secrets.TokenSecret", "Users.DefaultAdmin", "Users.DefaultAdminPwd"}) {
    EXPECT_FALSE(cfg->String(k).second) << k;
  }
}

TEST_F(ConfigTest, MemberNamesIgnoreCaseAndTheLaterDuplicateWins) {
  std::string f = File("case.json", R"({
      "SERVER": {"port": 1, "PORT": 2, "port": 3, "HoSt": "a", "host": "b"},
      "Server": {"readtimeout": 5},
      "USERS": {"EnableAuth": false, "enableauth": true, "ENABLEAUTH": false},
      "fs": {"unknownMember": 1, "ROOT": "/r"},
      "extra": {"anything": [1, 2]}})");
  auto cfg = Load({f});
  EXPECT_EQ(cfg->GrabInt("Server.Port"), 3);
  EXPECT_EQ(cfg->GrabString("Server.Host"), "b");
  EXPECT_EQ(cfg->GrabInt("Server.ReadTimeout"), 5);
  EXPECT_FALSE(cfg->GrabBool("Users.EnableAuth"));
  EXPECT_EQ(cfg->GrabString("Fs.Root"), "/r");
}

TEST_F(ConfigTest, CommandLineOverridesComeLast) {
  std::string f = File("f.json", R"({"server": {"port": 1234, "host": "file-host", "debug": false}})");
  struct Case {
    std::string host;
    int64_t port;
    bool debug;
    std::string wantHost;
    int64_t wantPort;
    bool wantDebug;
  };
  for (const Case& c : {
           Case{"", 0, false, "file-host", 1234, false},
           Case{"cli-host", 0, false, "cli-host", 1234, false},
           Case{"", 4321, false, "file-host", 4321, false},
           Case{"", -5, true, "file-host", -5, true},
       }) {
    server::Options opts;
    opts.Host = c.host;
    opts.Port = c.port;
    opts.Debug = c.debug;
    auto cfg = Load({f}, opts);
    EXPECT_EQ(cfg->GrabString("Server.Host"), c.wantHost);
    EXPECT_EQ(cfg->GrabInt("Server.Port"), c.wantPort);
    EXPECT_EQ(cfg->GrabBool("Server.Debug"), c.wantDebug);
  }
  // Without -d a file's debug mode stays on: the option only switches it on.
  std::string on = File("on.json", R"({"server": {"debug": true}})");
  EXPECT_TRUE(Load({on})->GrabBool("Server.Debug"));
}

TEST_F(ConfigTest, WrongJSONTypesStopTheLoad) {
  struct Case {
    const char* json;
    const char* msg;
  };
  for (const Case& c : {
           Case{R"({"server": {"port": "8080"}})",
                "json: cannot unmarshal string into server.port of type int"},
           Case{R"({"server": {"port": 80.5}})",
                "json: cannot unmarshal number 80.5 into server.port of type int"},
           Case{R"({"server": {"port": 1e3}})",
                "json: cannot unmarshal number 1e3 into server.port of type int"},
           Case{R"({"server": {"port": 9223372036854775808}})",
                "json: cannot unmarshal number 9223372036854775808 into server.port of type int"},
           Case{R"({"users": {"enableAuth": 1}})",
                "json: cannot unmarshal number 1 into users.enableAuth of type bool"},
           Case{R"({"fs": "/root"})", "json: cannot unmarshal string into fs of type struct"},
           Case{R"({"fs": {"root": 5}})", "json: cannot unmarshal number 5 into fs.root of type string"},
           Case{R"([1])", "json: cannot unmarshal array into the top-level value of type struct"},
       }) {
    std::string f = File("bad.json", c.json);
    EXPECT_EQ(LoadErr({f}).Message(), c.msg) << c.json;
  }
}

TEST_F(ConfigTest, MalformedFilesStopTheLoad) {
  for (const char* text : {"", "{", R"({"server": {"port": 1}} trailing)", R"({"server":})",
                           R"({"a": 1,})", "{} {}"}) {
    std::string f = File("bad.json", text);
    errors::Error err = LoadErr({f});
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message().rfind("json: ", 0), 0u) << err.Message();
    EXPECT_EQ(err.Message().find("cannot unmarshal"), std::string::npos) << err.Message();
  }
  // White space after the value is fine, and so is a file that is just null.
  EXPECT_EQ(Load({File("ws.json", "{\"server\": {\"port\": 9}}\n\n\t ")})->GrabInt("Server.Port"), 9);
  EXPECT_EQ(Load({File("null.json", "null")})->GrabInt("Server.Port"), 8888);
}

TEST_F(ConfigTest, UnreadableFilesStopTheLoadWithTheSystemError) {
  std::string missing = dir_ + "/missing.json";
  errors::Error err = LoadErr({File("ok.json", "{}"), missing});
  EXPECT_TRUE(err.IsNotExist());
  EXPECT_EQ(err.Message(), "open " + missing + ": No such file or directory");

  errors::Error dir = LoadErr({dir_});
  EXPECT_EQ(dir.Message(), "read " + dir_ + ": Is a directory");
}

TEST_F(ConfigTest, FlagsAndLoadTogether) {
  std::string f = File("f.json", R"({"server": {"port": 1}})");
  std::vector<std::string> args = {"ferrydock", "-dp", "0", "-c", f, "--host", "h"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  auto [opts, perr] = server::ParseFlags(int(argv.size()), argv.data());
  ASSERT_OK(perr);
  auto cfg = Load(opts.Configs, opts);
  EXPECT_EQ(cfg->GrabInt("Server.Port"), 1);  // a port of 0 changes nothing
  EXPECT_EQ(cfg->GrabString("Server.Host"), "h");
  EXPECT_TRUE(cfg->GrabBool("Server.Debug"));
}

}  // namespace
