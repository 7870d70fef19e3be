// Uploads against the real server killed with SIGKILL at each step of
// Create, of a chunk (the final one above all) and of a cancel, through the
// server's test hook FERRYDOCK_TEST_CRASH_AT (src/handlers/fileshdr/
// crash_hook.h). After each kill the server starts again on the same root,
// and a client that knows only the plain protocol must finish the upload
// byte-exact: ask for the status; with a record, send the rest from the
// offset it reports (an empty chunk when it reports the whole size); without
// one, the file is either in place already or is created again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "src/base64/base64.h"
#include "tests/support/json_reply.h"
#include "tests/support/random_bytes.h"
#include "tests/support/test_server.h"
#include "tests/support/upload_client.h"

namespace json = boost::json;
namespace stdfs = std::filesystem;

namespace {

using testsupport::ErrorOf;
using testsupport::JsonOf;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::Response;
using testsupport::UploadTmpName;

constexpr size_t kChunk = 40000;
constexpr const char* kPwd = "it-crash-pwd";

// The server over one storage root for the whole test, started again after
// every kill; each start may arm the crash hook.
class Server {
 public:
  // "" or why it did not come up.
  std::string Start(const std::string& crash_step = "") {
    testsupport::ServerOptions o;
    o.config = json::serialize(json::object{
        {"fs", json::object{{"root", ts_.Root()}}},
        {"server", json::object{{"readTimeout", 20000}}},
        {"users", json::object{{"enableAuth", true}}},
    });
    o.env = {{"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", kPwd}, {"TOKENSECRET", "it-crash-secret"}};
    if (!crash_step.empty()) o.env.emplace_back("FERRYDOCK_TEST_CRASH_AT", crash_step);
    if (!ts_.Start(o)) return ts_.LastError() + " " + ts_.Stderr();
    auto r = ts_.Request("POST", "/v1/users/login", {},
                         json::serialize(json::object{{"user", "admin"}, {"pwd", kPwd}}));
    if (r.status != 200) return "login failed: " + std::to_string(r.status) + " " + r.body;
    const std::string sc = r.Header("Set-Cookie");
    cookie_ = sc.substr(0, sc.find(';'));
    return "";
  }
  void Kill() { ts_.Kill(); }
  // The exit status once the process has ended (128+signal when killed).
  std::optional<int> WaitExit() { return ts_.WaitExit(10000); }
  std::string Root() const { return ts_.Root(); }

  // One request on a fresh connection: a request that kills the server
  // must not be sent again.
  Response Do(const std::string& method, const std::string& target, const std::string& body = "") {
    testsupport::Headers h{{"Cookie", cookie_}};
    if (!body.empty() || method == "POST" || method == "PATCH")
      h.emplace_back("Content-Type", "application/json");
    return ts_.Request(method, target, h, body, 30000);
  }
  Response Create(const std::string& path, int64_t size) {
    return Do("POST", "/v1/fs/files", json::serialize(json::object{{"path", path}, {"fileSize", size}}));
  }
  Response Chunk(const std::string& path, const std::string& bytes, int64_t offset) {
    return Do("PATCH", "/v1/fs/files/chunks",
              json::serialize(
                  json::object{{"path", path}, {"content", base64::StdEncode(bytes)}, {"offset", offset}}));
  }
  Response Status(const std::string& fp) {
    return Do("GET", "/v1/fs/files/chunks?fp=" + testsupport::UrlEncode(fp));
  }
  Response List() { return Do("GET", "/v1/fs/uploadings"); }
  Response Cancel(const std::string& fp) {
    return Do("DELETE", "/v1/fs/uploadings?fp=" + testsupport::UrlEncode(fp));
  }

 private:
  testsupport::TestServer ts_;
  std::string cookie_;
};

std::string brief(const Response& r) { return std::to_string(r.status) + " " + r.body.substr(0, 200); }

// The plain protocol, a few rounds at most. "" when the upload finished
// byte-exact, otherwise the replies it met on the way.
std::string finishUpload(Server& s, const std::string& path, const std::string& data) {
  const auto size = static_cast<int64_t>(data.size());
  const std::string target = s.Root() + "/files/" + path;
  std::string seen;
  for (int round = 0; round < 3; ++round) {
    Response st = s.Status(path);
    seen += "status " + brief(st) + "; ";
    if (st.status == 404) {
      // No upload under way: done already, or to be started again.
      if (stdfs::exists(target) && ReadFile(target) == data) return "";
      Response c = s.Create(path, size);
      seen += "create " + brief(c) + "; ";
      continue;
    }
    if (st.status != 200) continue;
    int64_t off = JsonOf(st).as_object().at("uploaded").as_int64();
    Response r;
    do {  // at least one chunk: an empty one at the end makes the move
      const size_t n = std::min(kChunk, data.size() - static_cast<size_t>(off));
      r = s.Chunk(path, data.substr(static_cast<size_t>(off), n), off);
      if (r.status != 200) break;
      off = JsonOf(r).as_object().at("uploaded").as_int64();
    } while (off < size);
    seen += "chunks to " + brief(r) + "; ";
    if (r.status == 200 && off == size) {
      if (ReadFile(target) == data) return "";
      return seen + "finished, but the target's bytes differ";
    }
  }
  return seen;
}

// Where the kill falls.
enum class At { Create, MiddleChunk, FinalChunk, Cancel };

struct Case {
  const char* step;  // the hook's step
  At at;
  size_t size;  // of the file
};

const char* atName(At a) {
  switch (a) {
    case At::Create:
      return "create";
    case At::MiddleChunk:
      return "middle";
    case At::FinalChunk:
      return "final";
    case At::Cancel:
      return "cancel";
  }
  return "?";
}

// Every step of Create, of a middle and of a final chunk (also of a file of
// no bytes, whose only chunk is empty), and of a cancel.
const Case kCases[] = {
    {"create.locked", At::Create, 3 * kChunk},
    {"create.tmp", At::Create, 3 * kChunk},
    {"create.record", At::Create, 3 * kChunk},
    {"create.dir", At::Create, 3 * kChunk},
    {"create.tmp", At::Create, 0},
    {"create.record", At::Create, 0},
    {"chunk.locked", At::MiddleChunk, 3 * kChunk},
    {"chunk.written", At::MiddleChunk, 3 * kChunk},
    {"chunk.recorded", At::MiddleChunk, 3 * kChunk},
    {"chunk.locked", At::FinalChunk, 3 * kChunk},
    {"chunk.written", At::FinalChunk, 3 * kChunk},
    {"chunk.recorded", At::FinalChunk, 3 * kChunk},
    {"chunk.renamed", At::FinalChunk, 3 * kChunk},
    {"chunk.deleted", At::FinalChunk, 3 * kChunk},
    {"chunk.written", At::FinalChunk, 0},
    {"chunk.recorded", At::FinalChunk, 0},
    {"chunk.renamed", At::FinalChunk, 0},
    {"chunk.deleted", At::FinalChunk, 0},
    {"cancel.removed", At::Cancel, 3 * kChunk},
};

TEST(UploadCrashSteps, EveryUploadFinishesAfterAKillAtAnyStep) {
  Server s;
  ASSERT_EQ(s.Start(), "");
  struct Done {
    std::string path, data;
  };
  std::vector<Done> done;
  int n = 0;
  for (const Case& k : kCases) {
    const std::string name = std::string(atName(k.at)) + " " + k.step + " size " + std::to_string(k.size);
    SCOPED_TRACE(name);
    // A folder of its own, so that the target folder does not exist yet.
    const std::string path = "kill/" + std::to_string(n) + "/" + k.step + ".bin";
    const std::string data = RandomBytes(k.size, static_cast<unsigned>(++n));

    // A killed chunk starts at `last`: it is the second one, or the final.
    const size_t last = k.at == At::MiddleChunk ? kChunk : k.size > 0 ? k.size - kChunk : 0;
    // Up to the request that is to be killed.
    if (k.at != At::Create) {
      ASSERT_EQ(s.Create(path, static_cast<int64_t>(k.size)).status, 200);
      const size_t before = k.at == At::Cancel ? kChunk : last;
      for (size_t off = 0; off < before; off += kChunk) {
        ASSERT_EQ(s.Chunk(path, data.substr(off, kChunk), static_cast<int64_t>(off)).status, 200);
      }
    }
    s.Kill();
    ASSERT_EQ(s.Start(k.step), "");
    Response killed;
    switch (k.at) {
      case At::Create:
        killed = s.Create(path, static_cast<int64_t>(k.size));
        break;
      case At::MiddleChunk:
      case At::FinalChunk:
        killed = s.Chunk(path, data.substr(last, kChunk), static_cast<int64_t>(last));
        break;
      case At::Cancel:
        killed = s.Cancel(path);
        break;
    }
    EXPECT_EQ(killed.status, 0) << "no reply from a server killed at its step: " << brief(killed);
    ASSERT_EQ(s.WaitExit(), 128 + SIGKILL) << "the server did not kill itself at " << k.step;
    ASSERT_EQ(s.Start(), "");

    const std::string failure = finishUpload(s, path, data);
    EXPECT_EQ(failure, "") << "left unfinishable by a kill at " << name;
    if (!failure.empty()) continue;
    done.push_back({path, data});
    EXPECT_EQ(s.Status(path).status, 404) << "record left after completion";
    EXPECT_FALSE(stdfs::exists(s.Root() + "/" + UploadTmpName(path))) << "temporary file left";
    EXPECT_EQ(s.List().body.find(path), std::string::npos) << "still listed as unfinished";
  }

  // Every start swept the root again: the finished files stay as they were,
  // and nothing is left in the upload folder.
  s.Kill();
  ASSERT_EQ(s.Start(), "");
  for (const Done& d : done) EXPECT_EQ(ReadFile(s.Root() + "/files/" + d.path), d.data) << d.path;
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(s.Root() + "/uploadings"))
    left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, the first " << left.front();
  EXPECT_EQ(s.List().body, R"({"uploadInfos":[]})");
}

}  // namespace
