// The methods that change one resource: PUT, MKCOL, DELETE and PROPPATCH.
#include <algorithm>
#include <memory>

#include "src/checksums/hasher.h"
#include "src/checksums/store.h"
#include "src/webdav/handler.h"
#include "src/webdav/paths.h"
#include "src/webdav/props.h"

namespace webdav {

namespace {

// A PUT body goes to the disk in writes of up to this much; each write is
// synced (fs::ISimpleFS::WriteAt), so fewer, larger ones keep the disk busy.
constexpr size_t kPutBuffer = 16 << 20;
constexpr size_t kPutBufferMin = 64 << 10;

// The database keeps texts of at most this many bytes (the store's limit,
// set where the server opens it): a larger property is refused up front.
constexpr size_t kMaxPropBytes = 1024;

int statusOf(const Error& err) {
  if (err.IsNotExist() || err.Errno() == ENOTDIR) return 409;
  if (err.Errno() == ENOSPC || err.Errno() == EDQUOT) return 507;
  return 500;
}

}  // namespace

void Handler::put(Req& r) {
  if (r.path == "/") return Reply(r.c, 405);
  if (r.c.HasHeader("Content-Range")) return Reply(r.c, 400);
  auto [info, err] = stat(r.path);
  const bool exists = !err;
  if (exists && info.is_dir) return Reply(r.c, 405);
  if (err && !err.IsNotExist()) return Reply(r.c, err.Errno() == ENOTDIR ? 409 : 500);
  const std::string parent = paths::Parent(r.path);
  if (!mayChange(r, {{exists ? r.path : parent, false}})) return;

  fs::ISimpleFS* f = deps_->FS();
  const std::string tmp = tempBeside(r.path);
  // A missing folder (or a file where it should be) shows here: 409.
  if (Error cerr = f->Create(tmp)) {
    r.c.AddError(cerr);
    return Reply(r.c, statusOf(cerr));
  }
  std::optional<uint64_t> declared = r.c.BodyLength();
  const size_t cap = declared ? std::clamp<size_t>(static_cast<size_t>(std::min<uint64_t>(*declared, kPutBuffer)),
                                                   kPutBufferMin, kPutBuffer)
                              : kPutBuffer;
  std::unique_ptr<char[]> buf(new char[cap]);
  size_t fill = 0;
  int64_t off = 0;
  // The stored SHA-256 (src/checksums) is taken of the bytes as they are
  // written, so a finished PUT costs no second read.
  checksums::Hasher digest;
  for (;;) {
    auto [n, rerr] = r.c.ReadBodyPart(buf.get() + fill, cap - fill);
    if (rerr) {
      // The old content stays; what came of the new one goes.
      (void)f->Remove(tmp);
      r.c.AddError(rerr);
      return Reply(r.c, rerr.Is(web::ErrBodyTooLarge) ? 413 : 400);
    }
    fill += n;
    if ((n == 0 || fill == cap) && fill > 0) {
      auto [w, werr] = f->WriteAt(tmp, buf.get(), fill, off);
      if (werr) {
        (void)f->Remove(tmp);
        r.c.AddError(werr);
        return Reply(r.c, statusOf(werr));
      }
      digest.Update(buf.get(), fill);
      off += static_cast<int64_t>(fill);
      fill = 0;
    }
    if (n == 0) break;
  }
  if (Error rerr = f->Replace(tmp, paths::FsPath(r.path))) {
    (void)f->Remove(tmp);
    r.c.AddError(rerr);
    return Reply(r.c, statusOf(rerr));
  }
  // A failure fails no PUT: the digest is then computed when asked for.
  if (Error cerr = checksums::Store(deps_->KV()).PutFinished(*f, paths::FsPath(r.path), digest.FinalHex())) {
    r.c.AddError(cerr);
  }
  if (auto [now, serr] = stat(r.path); !serr) {
    r.c.SetHeader("ETag", props::ETagOf(now));
    r.c.SetHeader("Last-Modified", props::HTTPDate(now));
  }
  Reply(r.c, exists ? 204 : 201);
}

void Handler::mkcol(Req& r) {
  std::optional<uint64_t> declared = r.c.BodyLength();
  if (!declared || *declared > 0) return Reply(r.c, 415);
  if (auto [info, err] = stat(r.path); !err) {
    r.c.SetHeader("Allow", "OPTIONS, GET, HEAD, DELETE, PROPFIND, PROPPATCH, COPY, MOVE, LOCK, UNLOCK");
    return Reply(r.c, 405);
  }
  const std::string parent = paths::Parent(r.path);
  if (auto [pinfo, perr] = stat(parent); perr || !pinfo.is_dir) return Reply(r.c, 409);
  if (!mayChange(r, {{parent, false}})) return;
  if (Error err = deps_->FS()->MkdirAll(paths::FsPath(r.path))) {
    r.c.AddError(err);
    return Reply(r.c, statusOf(err));
  }
  Reply(r.c, 201);
}

void Handler::del(Req& r) {
  if (r.path == "/") return Reply(r.c, 403);
  auto [info, err] = stat(r.path);
  if (err) return Reply(r.c, err.IsNotExist() || err.Errno() == ENOTDIR ? 404 : 500);
  const std::string depth = r.c.GetHeader("Depth");
  if (info.is_dir && !depth.empty() && depth != "infinity") return Reply(r.c, 400);
  if (!mayChange(r, {{r.path, true}, {paths::Parent(r.path), false}})) return;
  if (Error rerr = removeAll(r.path)) {
    r.c.AddError(rerr);
    return Reply(r.c, 500);
  }
  Reply(r.c, 204);
}

void Handler::proppatch(Req& r) {
  std::unique_ptr<xml::Node> doc;
  if (!readXML(r, doc)) return;
  if (!doc || !doc->Is(xml::kDAV, "propertyupdate")) return Reply(r.c, 400);
  auto [info, err] = stat(r.path);
  if (err) return Reply(r.c, err.IsNotExist() || err.Errno() == ENOTDIR ? 404 : 500);
  if (!mayChange(r, {{r.path, false}})) return;

  struct Op {
    bool set;
    DeadProps::Name name;
    std::string value;
    int status = 200;
  };
  std::vector<Op> ops;
  for (const auto& action : doc->children) {
    const bool set = action->Is(xml::kDAV, "set");
    if (!set && !action->Is(xml::kDAV, "remove")) continue;
    const xml::Node* prop = action->Child("prop");
    if (prop == nullptr) return Reply(r.c, 400);
    for (const auto& p : prop->children) {
      ops.push_back({set, {p->ns, p->name}, set ? xml::Serialize(*p) : ""});
    }
  }
  if (ops.empty()) return Reply(r.c, 400);
  // All or nothing: one refusal fails the others with 424.
  bool refused = false;
  for (Op& op : ops) {
    if (props::IsLive(op.name)) {
      op.status = 403;
    } else if (op.value.size() > kMaxPropBytes) {
      op.status = 507;
    } else {
      continue;
    }
    refused = true;
  }
  if (refused) {
    for (Op& op : ops) {
      if (op.status == 200) op.status = 424;
    }
  } else {
    for (Op& op : ops) {
      Error perr = op.set ? dead_->Put(r.path, op.name, op.value) : dead_->Remove(r.path, op.name);
      if (perr) {
        r.c.AddError(perr);
        op.status = 500;
      }
    }
  }
  std::string out = "<D:response><D:href>" + xml::Escaped(paths::Href(r.path, info.is_dir, r.prefix)) + "</D:href>";
  for (int code : {200, 403, 424, 500, 507}) {
    std::string names;
    for (const Op& op : ops) {
      if (op.status == code) names += xml::EmptyElement(op.name.first, op.name.second);
    }
    if (names.empty()) continue;
    out += "<D:propstat><D:prop>" + names + "</D:prop><D:status>" + props::StatusLine(code) + "</D:status>";
    if (code == 403) out += "<D:error><D:cannot-modify-protected-property/></D:error>";
    out += "</D:propstat>";
  }
  out += "</D:response>";
  ReplyMultistatus(r.c, out);
}

}  // namespace webdav
