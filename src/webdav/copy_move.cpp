// COPY and MOVE: Destination on this server, Depth, Overwrite, and a 207
// multistatus naming the members a copy could not make.
#include <memory>

#include "src/checksums/hasher.h"
#include "src/checksums/store.h"
#include "src/webdav/handler.h"
#include "src/webdav/paths.h"
#include "src/webdav/props.h"

namespace webdav {

namespace {

constexpr size_t kCopyBuffer = 8 << 20;

std::string childOf(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

int statusOf(const Error& err) {
  if (err.Errno() == ENOSPC || err.Errno() == EDQUOT) return 507;
  return 500;
}

void appendFailure(std::string& out, std::string_view prefix, const std::string& client, bool dir, int code) {
  out += "<D:response><D:href>" + xml::Escaped(paths::Href(client, dir, prefix)) + "</D:href><D:status>" +
         props::StatusLine(code) + "</D:status></D:response>";
}

}  // namespace

Error Handler::copyFile(web::Context& c, const std::string& from, const std::string& to) {
  fs::ISimpleFS* f = deps_->FS();
  auto [reader, rerr] = f->GetFileReader(paths::FsPath(from));
  if (rerr) return rerr;
  const std::string tmp = tempBeside(to);
  if (Error err = f->Create(tmp)) {
    (void)reader->Close();  // read-only: closing loses nothing
    return err;
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t off = 0;
  Error failed;
  // The copy's digest is taken of the bytes it writes (read here anyway),
  // not carried over from the source's record, which may be stale.
  checksums::Hasher digest;
  for (bool end = false; !end && !failed;) {
    size_t fill = 0;
    while (fill < kCopyBuffer) {
      auto [n, err] = reader->Read(buf.get() + fill, kCopyBuffer - fill);
      fill += n;
      if (err.Is(errors::ErrEOF)) {
        end = true;
        break;
      }
      if (err) {
        failed = err;
        break;
      }
    }
    if (failed || fill == 0) break;
    auto [w, werr] = f->WriteAt(tmp, buf.get(), fill, off);
    if (werr) failed = werr;
    digest.Update(buf.get(), fill);
    off += static_cast<int64_t>(fill);
  }
  (void)reader->Close();  // read-only: closing loses nothing
  if (!failed) failed = f->Replace(tmp, paths::FsPath(to));
  if (failed) {
    (void)f->Remove(tmp);
    return failed;
  }
  // A failure fails no copy: the digest is then computed when asked for.
  if (Error cerr = checksums::Store(deps_->KV()).PutFinished(*f, paths::FsPath(to), digest.FinalHex())) {
    c.AddError(cerr);
  }
  return Error();
}

void Handler::copyMove(Req& r, bool move) {
  const std::string header = r.c.GetHeader("Destination");
  if (header.empty()) return Reply(r.c, 400);
  paths::Dest d = paths::ParseDestination(header, r.c.GetHeader("Host"), r.c.GetHeader("X-Forwarded-Host"), r.prefix);
  if (d.kind == paths::DestKind::Foreign) return Reply(r.c, 502);
  if (d.kind == paths::DestKind::Bad) return Reply(r.c, 400);
  if (!paths::IsInside(d.client, r.access.folder)) return Reply(r.c, 403);
  auto [info, err] = stat(r.path);
  if (err) return Reply(r.c, err.IsNotExist() || err.Errno() == ENOTDIR ? 404 : 500);
  const std::string depth = r.c.GetHeader("Depth");
  if (move ? !(depth.empty() || depth == "infinity") : !(depth.empty() || depth == "infinity" || depth == "0")) {
    return Reply(r.c, 400);
  }
  const bool deep = depth != "0";
  const std::string ow = r.c.GetHeader("Overwrite");
  if (!ow.empty() && ow != "T" && ow != "F") return Reply(r.c, 400);
  const bool overwrite = ow != "F";
  if (r.path == "/" || d.client == "/" || paths::IsInside(d.client, r.path) || paths::IsInside(r.path, d.client)) {
    return Reply(r.c, 403);
  }
  const std::string dparent = paths::Parent(d.client);
  if (auto [pinfo, perr] = stat(dparent); perr || !pinfo.is_dir) return Reply(r.c, 409);
  auto [dinfo, derr] = stat(d.client);
  const bool dexists = !derr;
  if (dexists && !overwrite) return Reply(r.c, 412);

  std::vector<Guard> guards = {{dparent, false}};
  if (dexists) guards.push_back({d.client, true});
  if (move) {
    guards.push_back({r.path, true});
    guards.push_back({paths::Parent(r.path), false});
  }
  if (!mayChange(r, guards)) return;
  if (move && dexists && !info.is_dir && !dinfo.is_dir) {
    // A file onto a file: in one step, so the name is never empty.
    if (Error merr = deps_->FS()->Replace(paths::FsPath(r.path), paths::FsPath(d.client))) {
      r.c.AddError(merr);
      return Reply(r.c, statusOf(merr));
    }
    if (Error perr = dead_->Move(r.path, d.client)) r.c.AddError(perr);
    if (Error lerr = locks_->DropWithin(r.path)) r.c.AddError(lerr);
    if (Error lerr = locks_->DropWithin(d.client)) r.c.AddError(lerr);
    // The digest goes with its file and replaces the target's; one left
    // behind is found stale or computed again, so a failure fails no move.
    if (Error cerr = checksums::Store(deps_->KV()).Move(paths::FsPath(r.path), paths::FsPath(d.client))) {
      r.c.AddError(cerr);
    }
    return Reply(r.c, 204);
  }
  if (dexists) {
    if (Error rerr = removeAll(d.client)) {
      r.c.AddError(rerr);
      return Reply(r.c, 500);
    }
  }
  const int done = dexists ? 204 : 201;
  if (move) {
    if (Error merr = deps_->FS()->Rename(paths::FsPath(r.path), paths::FsPath(d.client))) {
      r.c.AddError(merr);
      return Reply(r.c, statusOf(merr));
    }
    // Locks stay with their names, not with what moved away.
    if (Error perr = dead_->Move(r.path, d.client)) r.c.AddError(perr);
    if (Error lerr = locks_->DropWithin(r.path)) r.c.AddError(lerr);
    // Digests go with their files, a folder's with every entry below it.
    if (Error cerr = checksums::Store(deps_->KV()).Move(paths::FsPath(r.path), paths::FsPath(d.client))) {
      r.c.AddError(cerr);
    }
    return Reply(r.c, done);
  }

  std::string failures;
  // Depth first; a folder that cannot be made takes its members with it.
  std::vector<std::pair<std::pair<std::string, std::string>, fs::FileInfo>> todo = {{{r.path, d.client}, info}};
  while (!todo.empty()) {
    auto [names, fi] = std::move(todo.back());
    todo.pop_back();
    const auto& [from, to] = names;
    if (!fi.is_dir) {
      if (Error cerr = copyFile(r.c, from, to)) {
        r.c.AddError(cerr);
        if (to == d.client) return Reply(r.c, statusOf(cerr));
        appendFailure(failures, r.prefix, to, false, statusOf(cerr));
      }
      continue;
    }
    if (Error merr = deps_->FS()->MkdirAll(paths::FsPath(to))) {
      r.c.AddError(merr);
      if (to == d.client) return Reply(r.c, statusOf(merr));
      appendFailure(failures, r.prefix, to, true, statusOf(merr));
      continue;
    }
    if (!deep) continue;
    auto [entries, lerr] = deps_->FS()->ListDir(paths::FsPath(from));
    if (lerr) {
      r.c.AddError(lerr);
      appendFailure(failures, r.prefix, from, true, 500);
      continue;
    }
    for (const fs::FileInfo& e : entries) {
      if (paths::IsHiddenName(e.name)) continue;
      todo.push_back({{childOf(from, e.name), childOf(to, e.name)}, e});
    }
  }
  if (Error perr = dead_->Copy(r.path, d.client, deep)) r.c.AddError(perr);
  if (!failures.empty()) return ReplyMultistatus(r.c, failures);
  Reply(r.c, done);
}

}  // namespace webdav
