// The dispatcher and what every method shares: who may do what, the If
// header, the lock checks, small XML bodies and the replies.
#include "src/webdav/handler.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "src/checksums/store.h"
#include "src/web/context_base.h"
#include "src/web/forwarded_prefix.h"
#include "src/web/reason_phrase.h"
#include "src/webdav/paths.h"
#include "src/webdav/props.h"

namespace webdav {

namespace {

bool isChanging(const std::string& m) {
  return m == "PUT" || m == "DELETE" || m == "MKCOL" || m == "PROPPATCH" || m == "COPY" || m == "MOVE" ||
         m == "LOCK" || m == "UNLOCK";
}

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Entity tags compare by their opaque text; a weak tag in an If header
// names the same version as its strong form.
bool sameETag(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

}  // namespace

bool ETagListHas(std::string_view list, const std::string& etag) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one == "*" || sameETag(one, etag)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::pair<std::shared_ptr<Handler>, Error> Handler::New(std::shared_ptr<depidx::Deps> deps, Authenticator auth) {
  std::shared_ptr<Handler> h(new Handler(deps, std::move(auth)));
  auto [dead, derr] = DeadProps::Open(deps->KV());
  if (derr) return {nullptr, derr};
  auto [locks, lerr] = LockStore::Open(deps->KV(), unixNow);
  if (lerr) return {nullptr, lerr};
  h->dead_ = std::move(dead);
  h->locks_ = std::move(locks);
  return {h, Error()};
}

void Reply(web::Context& c, int code) {
  if (!web::ContextBase::BodyAllowed(code) || code < 300) {
    c.Data(code, "", "");
    return;
  }
  const char* r = web::ReasonPhrase(code);
  c.Data(code, "text/plain; charset=utf-8", std::string(r ? r : "error") + "\n");
}

void ReplyCondition(web::Context& c, int code, const std::string& condition_xml) {
  c.Data(code, "application/xml; charset=utf-8",
         std::string(props::kXMLHead) + "<D:error xmlns:D=\"DAV:\">" + condition_xml + "</D:error>");
}

void ReplyMultistatus(web::Context& c, const std::string& responses) {
  std::string body;
  body.reserve(responses.size() + 96);
  body += props::kXMLHead;
  body += "<D:multistatus xmlns:D=\"DAV:\">";
  body += responses;
  body += "</D:multistatus>";
  c.Data(207, "application/xml; charset=utf-8", body);
}

void Handler::Serve(web::Context& c) {
  std::optional<Access> access = auth_(c);
  if (!access) return;
  std::optional<std::string> path = paths::FromRequestPath(c.Path());
  if (!path) return Reply(c, 404);
  if (!paths::IsInside(*path, access->folder)) return Reply(c, 403);
  Req r{c, *path, *access, {}, {}, web::ForwardedPrefix(c)};
  const std::string& m = c.Method();
  if (isChanging(m) && r.access.read_only) return Reply(c, 403);
  if (c.HasHeader("If")) {
    auto lists = ParseIf(c.GetHeader("If"));
    if (!lists) return Reply(c, 400);
    r.ifs = std::move(*lists);
    for (const IfList& l : r.ifs) {
      for (const IfCondition& cond : l.conditions) {
        if (!cond.etag && !cond.negate) r.tokens.push_back(cond.value);
      }
    }
  }
  if (m == "OPTIONS") return options(r);
  if (m == "PROPFIND") return propfind(r);
  if (m == "GET" || m == "HEAD") return get(r);
  if (m == "PUT") return put(r);
  if (m == "MKCOL") return mkcol(r);
  if (m == "DELETE") return del(r);
  if (m == "PROPPATCH") return proppatch(r);
  if (m == "COPY") return copyMove(r, false);
  if (m == "MOVE") return copyMove(r, true);
  if (m == "LOCK") return lock(r);
  if (m == "UNLOCK") return unlock(r);
  c.SetHeader("Allow", "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, PROPPATCH, COPY, MOVE, LOCK, UNLOCK");
  Reply(c, 405);
}

std::pair<fs::FileInfo, Error> Handler::stat(const std::string& client) {
  return deps_->FS()->Stat(paths::FsPath(client));
}

bool Handler::ifHolds(Req& r) {
  for (const IfList& l : r.ifs) {
    std::string resource = r.path;
    if (!l.tag.empty()) {
      paths::Dest d = paths::ParseDestination(l.tag, r.c.GetHeader("Host"), r.c.GetHeader("X-Forwarded-Host"), r.prefix);
      // A resource the caller may not see holds no condition either way.
      if (d.kind != paths::DestKind::Ok || !paths::IsInside(d.client, r.access.folder)) continue;
      resource = d.client;
    }
    auto [info, err] = stat(resource);
    const std::string etag = err ? "" : props::ETagOf(info);
    bool all = true;
    for (const IfCondition& cond : l.conditions) {
      bool v;
      if (cond.etag) {
        v = !err && sameETag(cond.value, etag);
      } else {
        std::optional<Lock> lk = locks_->Find(cond.value);
        v = lk && lk->Covers(resource);
      }
      if (cond.negate) v = !v;
      if (!v) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

bool Handler::mayChange(Req& r, const std::vector<Guard>& guards) {
  if (!r.ifs.empty() && !ifHolds(r)) {
    Reply(r.c, 412);
    return false;
  }
  // HTTP's own conditions hold for the changes too: If-Match for "only
  // this version", If-None-Match: * for "only if it is new".
  const bool ifMatch = r.c.HasHeader("If-Match"), ifNoneMatch = r.c.HasHeader("If-None-Match");
  if (ifMatch || ifNoneMatch) {
    auto [info, err] = stat(r.path);
    const std::string etag = err ? "" : props::ETagOf(info);
    if ((ifMatch && (err || !ETagListHas(r.c.GetHeader("If-Match"), etag))) ||
        (ifNoneMatch && !err && ETagListHas(r.c.GetHeader("If-None-Match"), etag))) {
      Reply(r.c, 412);
      return false;
    }
  }
  for (const Guard& g : guards) {
    for (const Lock& l : g.deep ? locks_->Touching(g.path) : locks_->Covering(g.path)) {
      if (std::find(r.tokens.begin(), r.tokens.end(), l.token) != r.tokens.end()) continue;
      ReplyCondition(r.c, 423,
                     "<D:lock-token-submitted><D:href>" + xml::Escaped(paths::Href(l.root, false, r.prefix)) +
                         "</D:href></D:lock-token-submitted>");
      return false;
    }
  }
  return true;
}

bool Handler::readXML(Req& r, std::unique_ptr<xml::Node>& doc) {
  std::optional<uint64_t> declared = r.c.BodyLength();
  if (declared && *declared > kXMLBodyLimit) {
    Reply(r.c, 413);
    return false;
  }
  std::string body;
  char buf[16384];
  for (;;) {
    auto [n, err] = r.c.ReadBodyPart(buf, sizeof buf);
    if (err) {
      Reply(r.c, err.Is(web::ErrBodyTooLarge) ? 413 : 400);
      return false;
    }
    if (n == 0) break;
    body.append(buf, n);
    if (body.size() > kXMLBodyLimit) {
      Reply(r.c, 413);
      return false;
    }
  }
  doc.reset();
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  auto [parsed, perr] = xml::Parse(body);
  if (perr) {
    r.c.AddError(perr);
    Reply(r.c, 400);
    return false;
  }
  doc = std::move(parsed);
  return true;
}

Error Handler::removeAll(const std::string& client) {
  if (Error err = deps_->FS()->Remove(paths::FsPath(client))) return err;
  if (Error err = dead_->Drop(client)) return err;
  if (Error err = locks_->DropWithin(client)) return err;
  // Stored digests go with their files (src/checksums).
  return checksums::Store(deps_->KV()).Drop(paths::FsPath(client));
}

std::string Handler::tempBeside(const std::string& client) {
  unsigned char b[12];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a temporary name");
  static const char* hex = "0123456789abcdef";
  std::string name(paths::kTempPrefix);
  for (unsigned char x : b) {
    name += hex[x >> 4];
    name += hex[x & 15];
  }
  return paths::FsPath(paths::Parent(client)) + "/" + name;
}

}  // namespace webdav
