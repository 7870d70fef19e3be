// LOCK (new locks, refreshes, locked empty resources at unmapped names)
// and UNLOCK.
#include "src/webdav/handler.h"
#include "src/webdav/paths.h"
#include "src/webdav/props.h"

namespace webdav {

namespace {

void replyLock(web::Context& c, int code, const Lock& l, std::string_view prefix) {
  c.SetHeader("Lock-Token", "<" + l.token + ">");
  c.Data(code, "application/xml; charset=utf-8", props::LockReply(l, prefix));
}

}  // namespace

void Handler::lock(Req& r) {
  std::unique_ptr<xml::Node> doc;
  if (!readXML(r, doc)) return;
  const int64_t timeout = ParseTimeout(r.c.GetHeader("Timeout"));
  if (!doc) {
    // A refresh names its lock in the If header.
    if (r.tokens.empty()) return Reply(r.c, 400);
    for (const std::string& t : r.tokens) {
      std::optional<Lock> held = locks_->Find(t);
      if (!held || !held->Covers(r.path)) continue;
      if (!ifHolds(r)) return Reply(r.c, 412);
      auto [l, err] = locks_->Refresh(t, timeout);
      if (err) {
        r.c.AddError(err);
        return Reply(r.c, 500);
      }
      r.c.Data(200, "application/xml; charset=utf-8", props::LockReply(l, r.prefix));
      return;
    }
    return ReplyCondition(r.c, 412, "<D:lock-token-matches-request-uri/>");
  }
  if (!doc->Is(xml::kDAV, "lockinfo")) return Reply(r.c, 400);
  const xml::Node* scope = doc->Child("lockscope");
  const xml::Node* type = doc->Child("locktype");
  if (scope == nullptr || type == nullptr || type->Child("write") == nullptr) return Reply(r.c, 400);
  const bool exclusive = scope->Child("exclusive") != nullptr;
  if (!exclusive && scope->Child("shared") == nullptr) return Reply(r.c, 400);
  std::string owner;
  if (const xml::Node* o = doc->Child("owner")) {
    xml::AppendEscaped(owner, o->text);
    for (const auto& ch : o->children) owner += xml::Serialize(*ch);
  }
  const std::string depth = r.c.GetHeader("Depth");
  if (!depth.empty() && depth != "infinity" && depth != "0") return Reply(r.c, 400);
  auto [info, err] = stat(r.path);
  const bool exists = !err;
  if (err && !err.IsNotExist()) return Reply(r.c, err.Errno() == ENOTDIR ? 409 : 500);
  const std::string parent = paths::Parent(r.path);
  if (!exists) {
    if (auto [pinfo, perr] = stat(parent); perr || !pinfo.is_dir) return Reply(r.c, 409);
  }
  if (!mayChange(r, exists ? std::vector<Guard>{} : std::vector<Guard>{{parent, false}})) return;
  auto [l, lerr] = locks_->Create(r.path, depth != "0", exclusive, owner, timeout);
  if (lerr.Is(ErrLockConflict)) {
    return ReplyCondition(r.c, 423,
                          "<D:no-conflicting-lock><D:href>" + xml::Escaped(paths::Href(l.root, false, r.prefix)) +
                              "</D:href></D:no-conflicting-lock>");
  }
  if (lerr) {
    r.c.AddError(lerr);
    return Reply(r.c, 500);
  }
  if (!exists) {
    // A lock on an unmapped name makes an empty file there, held by it.
    if (Error cerr = deps_->FS()->Create(paths::FsPath(r.path))) {
      r.c.AddError(cerr);
      (void)locks_->Remove(l.token);  // the lock is of no use without its file
      return Reply(r.c, 500);
    }
  }
  replyLock(r.c, exists ? 200 : 201, l, r.prefix);
}

void Handler::unlock(Req& r) {
  std::string t = r.c.GetHeader("Lock-Token");
  if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
  if (t.empty()) return Reply(r.c, 400);
  if (!r.ifs.empty() && !ifHolds(r)) return Reply(r.c, 412);
  std::optional<Lock> held = locks_->Find(t);
  if (!held || !held->Covers(r.path)) return ReplyCondition(r.c, 409, "<D:lock-token-matches-request-uri/>");
  if (Error err = locks_->Remove(t)) {
    r.c.AddError(err);
    return Reply(r.c, 500);
  }
  Reply(r.c, 204);
}

}  // namespace webdav
