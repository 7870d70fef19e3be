// The session loop of a connection, in the manner of Boost.Beast's
// synchronous server: one thread per connection reads a request, hands it
// to the engine, writes the reply, and goes on while the connection may
// stay open. The pieces it runs on: ConnIo (the socket), FieldArena (the
// parsed fields), ConnContext and ReplyWriter (the request's Context and its
// reply), Listener (accepting).
#include "src/web/http_server.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "src/base/equal_fold.h"
#include "src/base/unique_fd.h"
#include "src/web/conn_context.h"
#include "src/web/conn_io.h"
#include "src/web/conn_parker.h"
#include "src/web/field_arena.h"
#include "src/web/idle_trim.h"
#include "src/web/line_writer.h"
#include "src/web/listener.h"
#include "src/web/reply_writer.h"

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

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ServerConfig cfg;
  std::shared_ptr<const Engine> engine;
  Listener listener;
  std::atomic<int64_t> active{0};
  pthread_attr_t attr;
  // Holds the connections that went quiet. Its thread calls back into this
  // object, and is stopped by Close, before the server lets go of it.
  std::unique_ptr<ConnParker> parker;

  Impl() : parker(std::make_unique<ConnParker>([this](ParkedConn c) { Spawn(std::move(c)); })) {
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The JSON reader recurses once per nesting level of a request body, up
    // to its limit of 10000 levels: close to 1 MiB of stack in an optimised
    // build and several times that in a sanitizer or debug build. Only the
    // pages a thread touches cost memory, so the reservation is the system's
    // usual 8 MiB.
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  }
  ~Impl() {
    parker->Stop();  // no more Spawn calls from here on
    pthread_attr_destroy(&attr);
  }

  // Serves `c` on a thread of its own; closes it when no thread can be had.
  void Spawn(ParkedConn c);
  // Serves one connection until it closes or is parked; runs on the
  // connection's thread.
  void ServeConn(ParkedConn start);
  // Waits for the first bytes of the next request: > 0 when they came, 0 at
  // the client's end, -1 on an error or the end of the idle time, and
  // kParked when the connection went to the parker. `since` counts for the
  // first request only; the later ones' waits began when their receive did.
  ssize_t AwaitRequest(ConnIo& conn, const std::string& peer, bool first, Clock::time_point since);
  static constexpr ssize_t kParked = -3;
};

ssize_t HttpServer::Impl::AwaitRequest(ConnIo& conn, const std::string& peer, bool first,
                                       Clock::time_point since) {
  for (;;) {
    ssize_t n = conn.ReadSome(true);
    if (n != ConnIo::kQuiet) return n;
    // The wait began one receive timeout ago, unless it was the first.
    const auto now = Clock::now();
    if (!first) since = now - std::chrono::milliseconds(conn.IdleWaitMs());
    const Clock::time_point end = After(since, cfg.read_timeout_ms);
    if (end != kNoDeadline && now >= end) return -1;
    // Quiet for a while: the connection waits without its thread.
    ParkedConn c{conn.TakeSocket(), peer, first, since};
    if (parker->Park(c, end)) return kParked;
    conn.PutSocket(std::move(c.fd));
    // Not taken (the server is closing): this thread waits to the end of
    // the idle time, as the connection's own thread always did.
    first = true;  // `since` is exact from here on
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    conn.SetIdleWait(end == kNoDeadline ? 0 : std::max<int64_t>(1, left));
  }
}

void HttpServer::Impl::ServeConn(ParkedConn start) {
  ConnIo conn(std::move(start.fd));
  conn.SetSocketTimeouts(cfg.read_timeout_ms, kParkAfterMs);
  conn.SetWriteStall(cfg.write_stall_ms);
  const uint64_t header_limit = static_cast<uint64_t>(HeaderLimit(cfg.max_header_bytes));
  auto arena = std::make_unique<FieldArena>();
  const std::string& peer = start.peer;
  ConnContext ctx(conn, peer);
  bool first = start.first;
  for (;;) {
    // The read deadline bounds the wait for the next request and, from its
    // first byte on, the request through the end of its body.
    // One clock reading serves both deadlines when the request line and
    // headers come in the first receive, as they nearly always do.
    // (The wait itself is bounded by the socket's receive timeout; only the
    // first request's deadline counts from before it, from the accept.)
    const bool timed = cfg.read_timeout_ms > 0 || cfg.write_timeout_ms > 0;
    Clock::time_point got_at;
    const bool wait = conn.Buffered() == 0;
    if (timed && (first || !wait)) {
      got_at = first ? start.since : Clock::now();
      conn.SetReadDeadline(After(got_at, cfg.read_timeout_ms));
    }
    if (wait) {
      ssize_t n = AwaitRequest(conn, peer, first, start.since);
      if (n == kParked) return;
      if (n <= 0) break;
      if (timed) got_at = Clock::now();
      if (!first) conn.SetReadDeadline(After(got_at, cfg.read_timeout_ms));
    }
    first = false;
    // From the request's first bytes to its reply's end, for the trimming
    // of memory that waits for a quiet moment.
    struct WorkNote {
      WorkNote() { NoteWorkStart(); }
      ~WorkNote() { NoteWorkEnd(); }
    } note;

    // The previous request's parser is gone, and with it every field
    // allocated from the arena.
    arena->Reset();
    std::optional<RequestParser> parser;
    parser.emplace(std::piecewise_construct, std::make_tuple(),
                   std::make_tuple(ArenaAllocator<char>(arena.get())));
    parser->header_limit(static_cast<std::uint32_t>(std::min<uint64_t>(header_limit, UINT32_MAX)));
    parser->body_limit(boost::none);
    // The head alone: the body is read when a handler asks for it, a body
    // of known length by the connection itself (ReadBody), a chunked one by
    // the parser, eagerly.
    parser->eager(false);
    HeadRead head = ReadHead(conn, *parser, got_at, cfg.write_timeout_ms);
    // A request cut off by the client's end: nothing to answer.
    if (head.eof) break;
    if (head.failed) {
      // Refusals made while parsing have been sent already (ec is clear).
      if (head.ec == http::error::header_limit) {
        WriteRefusal(conn, "431 Request Header Fields Too Large");
        conn.CloseGently();
      } else if (head.ec) {
        WriteRefusal(conn, "400 Bad Request");
        conn.CloseGently();
      }
      break;
    }

    auto& req = parser->get();
    if (const char* refusal = CheckVersionAndHost(req)) {
      WriteRefusal(conn, refusal);
      conn.CloseGently();
      break;
    }
    if (!ctx.Start(*parser, head.expect_continue)) {
      WriteRefusal(conn, "400 Bad Request");
      conn.CloseGently();
      break;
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
      break;
    } catch (...) {
      // A fault outside any panic guard: the connection cannot go on.
      ctx.BreakReply();
    }
    ctx.Finish();
    const bool go_on = ctx.KeepAlive() && ctx.SkipUnreadBody();
    conn.ReleaseBody();
    if (!go_on) {
      if (!ctx.Broken()) conn.CloseGently();
      break;
    }
  }
  // The socket closes with `conn`.
}

HttpServer::HttpServer(ServerConfig cfg, std::shared_ptr<const Engine> engine)
    : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->engine = std::move(engine);
}

HttpServer::~HttpServer() {
  Close();
  // Connection threads may hold on to the rest a while; the port is free
  // from here.
  impl_->listener.Close();
}

Error HttpServer::Listen() { return impl_->listener.Open(impl_->cfg.addr); }

int HttpServer::Port() const { return impl_->listener.Port(); }

int64_t HttpServer::ActiveConnections() const { return impl_->active.load(); }

namespace {
struct ConnStart {
  std::shared_ptr<HttpServer::Impl> impl;
  ParkedConn conn;
};
}  // namespace

void HttpServer::Impl::Spawn(ParkedConn c) {
  auto* start = new ConnStart{shared_from_this(), std::move(c)};
  active.fetch_add(1);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<ConnStart> s(static_cast<ConnStart*>(arg));
        HttpServer::Impl& impl = *s->impl;
        impl.ServeConn(std::move(s->conn));
        impl.active.fetch_sub(1);
        NoteWorkDone();  // after the connection's memory is freed
        return nullptr;
      },
      start);
  if (rc != 0) {
    active.fetch_sub(1);
    delete start;  // closes the socket
  }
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
    impl->Spawn(ParkedConn{std::move(conn.fd), std::move(conn.peer), true, Clock::now()});
  }
  return Error();
}

Error HttpServer::ListenAndServe() {
  if (Error e = Listen()) return e;
  return Serve();
}

void HttpServer::Close() {
  impl_->listener.Stop();
  // Parked connections have no request under way.
  impl_->parker->Stop();
}

}  // namespace web
