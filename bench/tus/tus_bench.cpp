// tus upload throughput: one upload through /tus/ in PATCHes of CHUNK bytes
// over one keep-alive connection, beside the JSON chunk path of the same
// server and size, plus the SHA-256 that the server computes as it writes.
//
//   tus_bench tus ROOT TOTAL CHUNK     (starts $FERRYDOCK_BIN)
//   tus_bench json ROOT TOTAL CHUNK    (starts $FERRYDOCK_BIN)
//   tus_bench hash TOTAL CHUNK         (checksums::Hasher alone)
// Each prints "name value" lines. The bytes of a few distinct chunks are
// made before the upload and sent in turn, so the rates are the server's
// and the loopback's alone; a tus request follows the last reply at once,
// with no client work between them in which the server could go on with
// its own (the digest runs on past a reply) outside the clock. A JSON
// body is made before its request's clock starts.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "bench/lib/proc_stats.h"

#include "src/base64/base64.h"
#include "src/checksums/hasher.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Distinct chunks made before an upload; chunk i of it is i % kDistinct.
constexpr size_t kDistinct = 4;

// The same bytes for every mode: distinct chunk i.
void fill(std::string& s, size_t n, size_t i) {
  std::mt19937_64 g(1000 + i);
  s.resize(n);
  for (size_t k = 0; k + 8 <= n; k += 8) {
    uint64_t v = g();
    std::memcpy(&s[k], &v, 8);
  }
}

bool start(testsupport::TestServer& server, const std::string& root) {
  testsupport::ServerOptions opts;
  opts.config = boost::json::serialize(boost::json::object{
      {"fs", boost::json::object{{"root", root}}},
      {"server", boost::json::object{{"readTimeout", 20000}}},
      {"users", boost::json::object{{"enableAuth", false}}},
  });
  opts.env = {{"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", "tus-bench-pwd"}, {"TOKENSECRET", "tus-bench-secret"}};
  opts.close_stdin = true;
  if (!server.Start(opts)) {
    std::fprintf(stderr, "%s\n", server.LastError().c_str());
    return false;
  }
  return true;
}

// One upload's lines: its time on the clock, the server's peak memory and
// the CPU it spent meanwhile.
void report(const char* name, double timed, const benchsupport::ProcStats& before,
            const benchsupport::ProcStats& after) {
  std::printf("%s_upload %.6f\n", name, timed);
  std::printf("%s_peak_kib %ld\n", name, after.peak_kib);
  if (before.cpu_s >= 0) std::printf("%s_server_cpu %.6f\n", name, after.cpu_s - before.cpu_s);
}

int tusUpload(const std::string& root, size_t total, size_t chunk) {
  testsupport::TestServer server;
  if (!start(server, root)) return 1;
  benchsupport::PinToClientCores();
  testsupport::Connection c(server.Port());
  const benchsupport::ProcStats before = benchsupport::ReadProcStats(server.Pid());
  double timed = 0;
  auto t = Clock::now();
  c.SendRaw(testsupport::FormatRequest("POST", "/tus/",
                                       {{"Tus-Resumable", "1.0.0"},
                                        {"Upload-Length", std::to_string(total)},
                                        {"Upload-Metadata", "filename " + base64::StdEncode("bench.bin")}}));
  auto r = c.ReadResponse("POST", 30000);
  timed += since(t);
  if (r.status != 201) {
    std::fprintf(stderr, "create: %d %s\n", r.status, r.body.c_str());
    return 1;
  }
  const std::string url = r.Header("Location");
  std::vector<std::string> made(kDistinct);
  for (size_t i = 0; i < kDistinct; ++i) fill(made[i], chunk, i);
  for (size_t off = 0, i = 0; off < total; off += chunk, ++i) {
    const size_t n = std::min(chunk, total - off);
    const std::string_view bytes = std::string_view(made[i % kDistinct]).substr(0, n);
    const std::string head = testsupport::FormatRequest(
        "PATCH", url,
        {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", std::to_string(off)},
         {"Content-Type", "application/offset+octet-stream"}, {"Content-Length", std::to_string(n)}});
    t = Clock::now();
    if (!c.SendRaw(head) || !c.SendRaw(bytes)) return 1;
    r = c.ReadResponse("PATCH", 30000);
    timed += since(t);
    if (r.status != 204) {
      std::fprintf(stderr, "patch at %zu: %d %s\n", off, r.status, r.body.c_str());
      return 1;
    }
  }
  report("tus", timed, before, benchsupport::ReadProcStats(server.Pid()));
  struct stat sb;
  if (::stat((root + "/files/bench.bin").c_str(), &sb) != 0 || static_cast<size_t>(sb.st_size) != total) {
    std::fprintf(stderr, "the uploaded file is missing or short\n");
    return 1;
  }
  return 0;
}

int jsonUpload(const std::string& root, size_t total, size_t chunk) {
  testsupport::TestServer server;
  if (!start(server, root)) return 1;
  benchsupport::PinToClientCores();
  testsupport::Connection c(server.Port());
  const benchsupport::ProcStats before = benchsupport::ReadProcStats(server.Pid());
  double timed = 0;
  auto t = Clock::now();
  c.SendRaw(testsupport::FormatRequest("POST", "/v1/fs/files", {{"Content-Type", "application/json"}},
                                       "{\"path\":\"bench.bin\",\"fileSize\":" + std::to_string(total) + "}"));
  auto r = c.ReadResponse("POST", 30000);
  timed += since(t);
  if (r.status != 200) {
    std::fprintf(stderr, "create: %d %s\n", r.status, r.body.c_str());
    return 1;
  }
  std::vector<std::string> made(kDistinct);
  for (size_t i = 0; i < kDistinct; ++i) fill(made[i], chunk, i);
  for (size_t off = 0, i = 0; off < total; off += chunk, ++i) {
    const size_t n = std::min(chunk, total - off);
    // The JSON path's work ends with its reply: the body may be made
    // between the requests, outside the clock.
    std::string body = "{\"path\":\"bench.bin\",\"content\":\"" +
                       base64::StdEncode(std::string_view(made[i % kDistinct]).substr(0, n)) +
                       "\",\"offset\":" + std::to_string(off) + "}";
    const std::string req =
        testsupport::FormatRequest("PATCH", "/v1/fs/files/chunks", {{"Content-Type", "application/json"}}, body);
    t = Clock::now();
    if (!c.SendRaw(req)) return 1;
    r = c.ReadResponse("PATCH", 30000);
    timed += since(t);
    if (r.status != 200) {
      std::fprintf(stderr, "chunk at %zu: %d %s\n", off, r.status, r.body.c_str());
      return 1;
    }
  }
  report("json", timed, before, benchsupport::ReadProcStats(server.Pid()));
  return 0;
}

// The server's hashing on its own: the same Hasher over the same pieces.
int hashOnly(size_t total, size_t chunk) {
  std::string bytes;
  double timed = 0;
  checksums::Hasher h;
  for (size_t off = 0, i = 0; off < total; off += chunk, ++i) {
    fill(bytes, std::min(chunk, total - off), i);
    auto t = Clock::now();
    h.Update(bytes);
    timed += since(t);
  }
  auto t = Clock::now();
  const std::string hex = h.FinalHex();
  timed += since(t);
  std::printf("sha256_only %.6f\n", timed);
  return hex.size() == 64 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "tus" && argc == 5) return tusUpload(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  if (mode == "json" && argc == 5) return jsonUpload(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  if (mode == "hash" && argc == 4) return hashOnly(std::stoul(argv[2]), std::stoul(argv[3]));
  std::fprintf(stderr, "usage: see the comment at the top of tus_bench.cpp\n");
  return 2;
}
