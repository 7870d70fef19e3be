// The session loop of a connection, in the manner of Boost.Beast's
// synchronous server, run by a pool of workers: a worker takes a connection
// whose request has come from the shared WaitSet, reads the request, hands
// it to the engine, writes the reply (all blocking, as on a thread of the
// connection's own), and puts the connection back to wait for its next
// request. The pieces it runs on: ConnIo (the socket), FieldArena (the
// parsed fields), ConnContext and ReplyWriter (the request's Context and its
// reply), WaitSet (the waiting connections), Listener (accepting).
#include "src/web/http_server.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "src/base/equal_fold.h"
#include "src/base/unique_fd.h"
#include "src/web/conn_context.h"
#include "src/web/conn_io.h"
#include "src/web/field_arena.h"
#include "src/web/idle_trim.h"
#include "src/web/line_writer.h"
#include "src/web/listener.h"
#include "src/web/reply_writer.h"
#include "src/web/wait_set.h"

namespace web {

namespace http = boost::beast::http;

namespace {

// How reading a request's head ended.
struct HeadRead {
  bool failed = false;  // no request to serve: a refusal or a read error
  bool eof = false;     // the client ended its side
  // The client waits for "100 Continue" before it sends the body.
  bool expect_continue = false;
  boost::beast::error_code ec;  // the parser's error, clear when refused already
};

// Feeds the connection's input to `parser` until the head is complete; the
// body, if any, stays in the connection until a handler asks for it. Sets
// the write deadline when the head is complete: from `got_at` when it came
// in the first receive. Refuses what cannot be served: another transfer
// encoding than chunked (501) and another expectation than 100-continue
// (417).
HeadRead ReadHead(ConnIo& conn, RequestParser& parser, Clock::time_point got_at, int64_t write_timeout_ms) {
  HeadRead out;
  bool read_more = false;
  boost::beast::error_code& ec = out.ec;
  for (;;) {
    if (conn.Buffered() > 0) {
      size_t used = parser.put(boost::asio::buffer(conn.Data(), conn.Buffered()), ec);
      conn.Consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        out.failed = true;
        break;
      }
      if (parser.is_header_done()) break;
      if (used > 0 && conn.Buffered() > 0) continue;
    }
    ssize_t n = conn.ReadSome();
    read_more = true;
    if (n == 0) {
      out.eof = true;
      return out;
    }
    if (n < 0) {
      out.failed = true;
      return out;
    }
  }
  if (out.failed) return out;
  conn.SetWriteDeadline(read_more ? DeadlineAfter(write_timeout_ms) : After(got_at, write_timeout_ms));
  auto& req = parser.get();
  // A body framed by anything but chunked cannot be delimited; taking it
  // for no body would read its bytes as the next request.
  if (req.find(http::field::transfer_encoding) != req.end() && !parser.chunked()) {
    WriteRefusal(conn, "501 Not Implemented", "Unsupported transfer encoding");
    conn.CloseGently();
    out.failed = true;
    return out;
  }
  auto expect = req.find(http::field::expect);
  if (expect != req.end()) {
    if (!base::EqualFoldASCII(std::string_view(expect->value().data(), expect->value().size()), "100-continue")) {
      WriteRefusal(conn, "417 Expectation Failed");
      conn.CloseGently();
      out.failed = true;
      return out;
    }
    out.expect_continue = req.version() >= 11;
  }
  return out;
}

// The refusal for a request that is complete but cannot be served; nullptr
// when it can.
const char* CheckVersionAndHost(const Request& req) {
  unsigned version = req.version();
  if (version < 10 || version >= 20) return "505 HTTP Version Not Supported: unsupported protocol version";
  if (version >= 11) {
    auto hosts = req.count(http::field::host);
    if (hosts == 0) return "400 Bad Request: missing required Host header";
    if (hosts > 1) return "400 Bad Request: too many Host headers";
  }
  return nullptr;
}

}  // namespace

// A connection's state between its requests, held by a worker while a
// request is served and by the WaitSet while it waits for the next one.
struct ServedConn final : Waiter {
  ServedConn(base::UniqueFd fd, std::string p, Clock::time_point accepted)
      : io(std::move(fd)), peer(std::move(p)), since(accepted) {}
  // Connections in blocks of their own: made one by one among the request
  // buffers, each would keep a page of the heap from being given back once
  // the buffers around it are freed (tens of MiB for 10,000 idle ones).
  // The pool is never destroyed: workers may end after the statics do.
  static std::pmr::memory_resource& Pool() {
    static auto* pool = new std::pmr::synchronized_pool_resource();
    return *pool;
  }
  static void* operator new(size_t n) { return Pool().allocate(n, alignof(ServedConn)); }
  static void operator delete(void* p, size_t n) { Pool().deallocate(p, n, alignof(ServedConn)); }
  int Fd() const override { return io.Fd(); }
  // What stays is the socket, the peer's address and a few words: the
  // buffers, the arena and the context (with the capacity its strings keep
  // between requests) come again with the next request.
  void Trim() override {
    io.ReleaseInput();
    arena.reset();
    ctx.reset();
  }

  ConnIo io;
  const std::string peer;
  std::unique_ptr<ConnContext> ctx;
  std::unique_ptr<FieldArena> arena;
  // No request has been read yet: the first one's deadline counts from
  // `since`, the accept.
  bool first = true;
  Clock::time_point since;
  // The worker group it belongs to, for good.
  size_t group = 0;
};

// The connections waiting for their next request in one epoll set, and
// the workers that take them: each takes the next connection whose request
// has come, serves it, and puts it back. A server has a group per few
// cores, so that the workers of all cores do not meet on one epoll's lock.
struct WorkerGroup {
  WaitSet waiting;
  std::atomic<int> workers{0};
  std::atomic<int> idle_workers{0};
  // Connections taken so far: a count that stands still while no worker
  // waits means that every worker of the group is held up.
  std::atomic<uint64_t> takes{0};
  std::atomic<int> busy{0};
  uint64_t seen = 0;  // the watchdog's last look at `takes`
  // Up to this many workers start as soon as none is waiting; more only
  // when all are held up.
  int cores = 1;
};

// Cores per worker group.
constexpr int kCoresPerGroup = 4;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ServerConfig cfg;
  std::shared_ptr<const Engine> engine;
  Listener listener;
  std::atomic<int64_t> active{0};
  pthread_attr_t attr;
  // One more worker starts whenever a worker takes a connection and none
  // of its group is left waiting (up to the group's cores), or when every
  // worker of the group has been held up for a watchdog's tick, so work
  // that blocks never holds up the other connections.
  std::vector<std::unique_ptr<WorkerGroup>> groups;
  std::atomic<uint64_t> next_group{0};
  bool started = false;  // the groups' first workers (under dog_mu)
  // The watchdog that starts a worker when every worker has been on one
  // request for a tick (bcrypt, a sync, a long download) and none waits.
  std::mutex dog_mu;
  std::condition_variable dog_cv;
  std::atomic<bool> dog_asleep{false};
  bool dog_stop = false;
  std::thread dog;
  void RunWatchdog();
  void StopWatchdog();

  Impl() {
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The JSON reader recurses once per nesting level of a request body, up
    // to its limit of 10000 levels: close to 1 MiB of stack in an optimised
    // build and several times that in a sanitizer or debug build. Only the
    // pages a thread touches cost memory, so the reservation is the system's
    // usual 8 MiB.
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    int cores = 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
    const int n = (cores + kCoresPerGroup - 1) / kCoresPerGroup;
    for (int i = 0; i < n; ++i) {
      groups.push_back(std::make_unique<WorkerGroup>());
      groups.back()->cores = std::max(1, cores / n);
    }
  }
  ~Impl() { pthread_attr_destroy(&attr); }

  // Starts one more worker; false when no thread can be had.
  bool StartWorker(WorkerGroup& g);
  void RunWorker(WorkerGroup& g);
  // Puts `c` in the wait set until its next request, or closes it.
  void Park(std::unique_ptr<Waiter> c);
  // Serves the requests of `c` that have come; true when it is to wait
  // for its next one, false when it is to close.
  bool ServeConn(ServedConn& c);
};

// Workers of a group beyond these that have had nothing to do for
// kWorkerIdleMs end.
constexpr int kKeepWorkers = 2;
constexpr int kWorkerIdleMs = 2000;

void HttpServer::Impl::Park(std::unique_ptr<Waiter> w) {
  auto& c = static_cast<ServedConn&>(*w);
  const Clock::time_point deadline = After(c.since, cfg.read_timeout_ms);
  if (deadline != kNoDeadline && Clock::now() >= deadline) return;  // closes
  [[maybe_unused]] bool held = groups[c.group]->waiting.Wait(w, deadline);  // else closes
}

namespace {

// What a worker's handlers left with the thread: OpenSSL's state for it
// (tokens, digests) is freed here rather than by the thread's exit, so
// that a server that waits for its workers to end (the destructor) knows
// that nothing of them is left.
void EndWorkerThread() { OPENSSL_thread_stop(); }

}  // namespace

void HttpServer::Impl::RunWorker(WorkerGroup& g) {
  std::atomic<int>& workers = g.workers;
  for (;;) {
    std::unique_ptr<Waiter> w;
    g.idle_workers.fetch_add(1);
    const WaitSet::Got got = g.waiting.Next(kWorkerIdleMs, w);
    const int left = g.idle_workers.fetch_sub(1) - 1;
    if (got == WaitSet::Got::kStopped) break;
    if (got == WaitSet::Got::kTimeout) {
      int n = workers.load();
      while (n > kKeepWorkers && !workers.compare_exchange_weak(n, n - 1)) {
      }
      if (n > kKeepWorkers) {
        EndWorkerThread();
        return;
      }
      continue;
    }
    if (got != WaitSet::Got::kConn) continue;
    g.takes.fetch_add(1, std::memory_order_relaxed);
    if (left == 0 && workers.load(std::memory_order_relaxed) < g.cores) StartWorker(g);
    auto& c = static_cast<ServedConn&>(*w);
    g.busy.fetch_add(1);
    active.fetch_add(1);
    if (dog_asleep.load()) {
      std::lock_guard<std::mutex> lk(dog_mu);
      dog_asleep.store(false);
      dog_cv.notify_one();
    }
    const bool again = ServeConn(c);
    active.fetch_sub(1);
    g.busy.fetch_sub(1);
    if (again) {
      Park(std::move(w));
    } else {
      w.reset();
      NoteWorkDone();  // after the connection's memory is freed
    }
  }
  EndWorkerThread();
  workers.fetch_sub(1);
}

// How often the watchdog looks while requests are being served.
constexpr auto kWatchdogTick = std::chrono::milliseconds(1);

void HttpServer::Impl::RunWatchdog() {
  int quiet_ticks = 0;
  std::unique_lock<std::mutex> lk(dog_mu);
  while (!dog_stop) {
    if (active.load() == 0 && ++quiet_ticks > 100) {
      // Nothing served for a while: sleep until a worker takes a connection.
      dog_asleep.store(true);
      if (active.load() == 0) dog_cv.wait(lk, [&] { return dog_stop || !dog_asleep.load(); });
      dog_asleep.store(false);
      quiet_ticks = 0;
      continue;
    }
    dog_cv.wait_for(lk, kWatchdogTick, [&] { return dog_stop; });
    if (active.load() > 0) quiet_ticks = 0;
    for (auto& gp : groups) {
      WorkerGroup& g = *gp;
      const uint64_t now = g.takes.load(std::memory_order_relaxed);
      if (now == g.seen && g.idle_workers.load() == 0 && g.busy.load() > 0 && !g.waiting.Stopped()) {
        lk.unlock();
        StartWorker(g);
        lk.lock();
      }
      g.seen = now;
    }
  }
}

void HttpServer::Impl::StopWatchdog() {
  {
    std::lock_guard<std::mutex> lk(dog_mu);
    dog_stop = true;
    dog_cv.notify_all();
  }
  if (dog.joinable() && dog.get_id() != std::this_thread::get_id()) dog.join();
}

bool HttpServer::Impl::ServeConn(ServedConn& c) {
  ConnIo& conn = c.io;
  if (!c.ctx) c.ctx = std::make_unique<ConnContext>(conn, c.peer);
  ConnContext& ctx = *c.ctx;
  const uint64_t header_limit = static_cast<uint64_t>(HeaderLimit(cfg.max_header_bytes));
  bool served = false;
  for (;;) {
    // The read deadline bounds the wait for the next request (the wait set
    // keeps it) and, from its first byte on, the request through the end
    // of its body; the first request's counts from the accept.
    // One clock reading serves both deadlines when the request line and
    // headers come in the first receive, as they nearly always do.
    const bool timed = cfg.read_timeout_ms > 0 || cfg.write_timeout_ms > 0;
    Clock::time_point got_at;
    const bool wait = conn.Buffered() == 0;
    if (timed && (c.first || !wait)) {
      got_at = c.first ? c.since : Clock::now();
      conn.SetReadDeadline(After(got_at, cfg.read_timeout_ms));
    }
    if (wait) {
      // After a reply, straight back to the wait set: a request sent
      // meanwhile makes the socket ready at once, and a receive to look
      // first nearly always finds nothing.
      if (served) {
        c.since = Clock::now();
        return true;
      }
      ssize_t n = conn.ReadSome(true);
      if (n == ConnIo::kQuiet) {
        // Nothing yet: the wait for this request began now, or, for the
        // first, at the accept.
        if (!c.first) c.since = Clock::now();
        return true;
      }
      if (n <= 0) return false;
      if (timed) got_at = Clock::now();
      if (!c.first) conn.SetReadDeadline(After(got_at, cfg.read_timeout_ms));
    }
    c.first = false;
    served = true;
    // From the request's first bytes to its reply's end, for the trimming
    // of memory that waits for a quiet moment.
    struct WorkNote {
      WorkNote() { NoteWorkStart(); }
      ~WorkNote() { NoteWorkEnd(); }
    } note;

    // The previous request's parser is gone, and with it every field
    // allocated from the arena.
    if (!c.arena) c.arena = std::make_unique<FieldArena>();
    c.arena->Reset();
    std::optional<RequestParser> parser;
    parser.emplace(std::piecewise_construct, std::make_tuple(),
                   std::make_tuple(ArenaAllocator<char>(c.arena.get())));
    parser->header_limit(static_cast<std::uint32_t>(std::min<uint64_t>(header_limit, UINT32_MAX)));
    parser->body_limit(boost::none);
    // The head alone: the body is read when a handler asks for it, a body
    // of known length by the connection itself (ReadBody), a chunked one by
    // the parser, eagerly.
    parser->eager(false);
    HeadRead head = ReadHead(conn, *parser, got_at, cfg.write_timeout_ms);
    // A request cut off by the client's end: nothing to answer.
    if (head.eof) return false;
    if (head.failed) {
      // Refusals made while parsing have been sent already (ec is clear).
      if (head.ec == http::error::header_limit) {
        WriteRefusal(conn, "431 Request Header Fields Too Large");
        conn.CloseGently();
      } else if (head.ec) {
        WriteRefusal(conn, "400 Bad Request");
        conn.CloseGently();
      }
      return false;
    }

    auto& req = parser->get();
    if (const char* refusal = CheckVersionAndHost(req)) {
      WriteRefusal(conn, refusal);
      conn.CloseGently();
      return false;
    }
    if (!ctx.Start(*parser, head.expect_continue)) {
      WriteRefusal(conn, "400 Bad Request");
      conn.CloseGently();
      return false;
    }
    try {
      engine->Serve(ctx);
    } catch (const BodyCut&) {
      // The body did not arrive whole: no request, no reply, except to
      // framing the client got wrong.
      if (ctx.CutByFraming() && !ctx.Committed()) {
        WriteRefusal(conn, "400 Bad Request");
        conn.CloseGently();
      }
      return false;
    } catch (...) {
      // A fault outside any panic guard: the connection cannot go on.
      ctx.BreakReply();
    }
    ctx.Finish();
    const bool go_on = ctx.KeepAlive() && ctx.SkipUnreadBody();
    conn.ReleaseBody();
    if (!go_on) {
      if (!ctx.Broken()) conn.CloseGently();
      return false;
    }
  }
}

HttpServer::HttpServer(ServerConfig cfg, std::shared_ptr<const Engine> engine)
    : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->engine = std::move(engine);
}

HttpServer::~HttpServer() {
  Close();
  // The port is free from here.
  impl_->listener.Close();
  // The workers end once their requests are done; waited for a while, so
  // that a process ending after its server has nothing of them running.
  const auto until = Clock::now() + std::chrono::seconds(2);
  auto running = [this] {
    int n = 0;
    for (const auto& g : impl_->groups) n += g->workers.load();
    return n;
  };
  while (running() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Error HttpServer::Listen() { return impl_->listener.Open(impl_->cfg.addr); }

int HttpServer::Port() const { return impl_->listener.Port(); }

int64_t HttpServer::ActiveConnections() const { return impl_->active.load(); }

namespace {
struct WorkerStart {
  std::shared_ptr<HttpServer::Impl> impl;
  WorkerGroup* group;
};
}  // namespace

bool HttpServer::Impl::StartWorker(WorkerGroup& g) {
  auto* start = new WorkerStart{shared_from_this(), &g};
  g.workers.fetch_add(1);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<WorkerStart> s(static_cast<WorkerStart*>(arg));
        s->impl->RunWorker(*s->group);
        return nullptr;
      },
      start);
  if (rc != 0) {
    g.workers.fetch_sub(1);
    delete start;
    return false;
  }
  return true;
}

Error HttpServer::Serve() {
  auto impl = impl_;
  if (!impl->listener.IsOpen()) return Error::New("http: server is not listening");
  for (;;) {
    Accepted conn;
    if (Error e = impl->listener.Accept(conn)) {
      // The caller may end the process at once: the log lines first.
      FlushAllLines();
      return e;
    }
    if (!conn.fd) break;  // stopped
    // The first connection starts a worker in every group, and the watchdog.
    const size_t group = impl->next_group.fetch_add(1, std::memory_order_relaxed) % impl->groups.size();
    if (!impl->started || impl->groups[group]->workers.load() == 0) {
      std::lock_guard<std::mutex> lk(impl->dog_mu);
      impl->started = true;
      for (auto& g : impl->groups) {
        g->waiting.Start();
        while (g->workers.load() < kKeepWorkers && impl->StartWorker(*g)) {
        }
      }
      if (!impl->dog.joinable() && !impl->dog_stop) {
        try {
          impl->dog = std::thread([p = impl.get()] { p->RunWatchdog(); });
        } catch (const std::system_error&) {
          // Without it, work that blocks may hold up other connections.
        }
      }
    }
    auto c = std::make_unique<ServedConn>(std::move(conn.fd), std::move(conn.peer), Clock::now());
    c->io.SetSocketTimeouts(impl->cfg.read_timeout_ms);
    c->io.SetWriteStall(impl->cfg.write_stall_ms);
    c->group = group;
    impl->Park(std::move(c));
  }
  return Error();
}

Error HttpServer::ListenAndServe() {
  if (Error e = Listen()) return e;
  return Serve();
}

void HttpServer::Close() {
  impl_->listener.Stop();
  // Waiting connections have no request under way.
  for (auto& g : impl_->groups) g->waiting.Stop();
  impl_->StopWatchdog();
}

}  // namespace web
