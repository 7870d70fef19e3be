// The methods that change nothing: OPTIONS, PROPFIND, GET and HEAD.
#include <chrono>

#include "src/handlers/fileshdr/serve_file.h"
#include "src/webdav/handler.h"
#include "src/webdav/paths.h"
#include "src/webdav/props.h"

namespace webdav {

namespace {

constexpr auto kStaleTemp = std::chrono::hours(24);

constexpr const char* kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, PROPPATCH, COPY, MOVE, LOCK, UNLOCK";

std::string childOf(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

void Handler::options(Req& r) {
  r.c.SetHeader("DAV", "1, 2");
  r.c.SetHeader("MS-Author-Via", "DAV");
  r.c.SetHeader("Allow", kAllow);
  Reply(r.c, 200);
}

void Handler::propfind(Req& r) {
  const std::string depth = r.c.GetHeader("Depth");
  if (depth.empty() || depth == "infinity") return ReplyCondition(r.c, 403, "<D:propfind-finite-depth/>");
  if (depth != "0" && depth != "1") return Reply(r.c, 400);
  std::unique_ptr<xml::Node> doc;
  if (!readXML(r, doc)) return;
  auto [q, qerr] = props::ParseQuery(doc.get());
  if (qerr) {
    r.c.AddError(qerr);
    return Reply(r.c, 400);
  }
  auto [info, err] = stat(r.path);
  if (err) return Reply(r.c, err.IsNotExist() || err.Errno() == ENOTDIR ? 404 : 500);
  std::optional<fs::SpaceInfo> space;
  if (info.is_dir) {
    auto [sp, serr] = deps_->FS()->DiskSpace(paths::FsPath(r.path));
    if (!serr) space = sp;
  }
  std::string out;
  props::AppendResponse(out, {r.path, info, r.prefix}, q, dead_->Get(r.path), locks_->Covering(r.path), space);
  if (depth == "1" && info.is_dir) {
    auto [entries, lerr] = deps_->FS()->ListDir(paths::FsPath(r.path));
    if (lerr) return Reply(r.c, 500);
    out.reserve(out.size() + entries.size() * 640);
    const auto now = std::chrono::system_clock::now();
    for (const fs::FileInfo& e : entries) {
      if (paths::IsHiddenName(e.name)) {
        // What a PUT left when the process ended under it: no request
        // writes to it any more (a live one writes at least every few
        // minutes; a day is far past that).
        if (!e.is_dir && now - e.mod_time > kStaleTemp) {
          (void)deps_->FS()->Remove(paths::FsPath(r.path) + "/" + e.name);  // tried again next time
        }
        continue;
      }
      const std::string child = childOf(r.path, e.name);
      props::AppendResponse(out, {child, e, r.prefix}, q, dead_->Get(child), locks_->Covering(child), space);
    }
  }
  ReplyMultistatus(r.c, out);
}

void Handler::get(Req& r) {
  auto [info, err] = stat(r.path);
  if (err) return Reply(r.c, err.IsNotExist() || err.Errno() == ENOTDIR ? 404 : 500);
  const std::string etag = props::ETagOf(info);
  const std::string modified = props::HTTPDate(info);
  r.c.SetHeader("ETag", etag);
  r.c.SetHeader("Last-Modified", modified);
  if (r.c.HasHeader("If-Match") && !ETagListHas(r.c.GetHeader("If-Match"), etag)) return Reply(r.c, 412);
  if (r.c.HasHeader("If-None-Match")) {
    if (ETagListHas(r.c.GetHeader("If-None-Match"), etag)) return Reply(r.c, 304);
  } else if (r.c.GetHeader("If-Modified-Since") == modified) {
    return Reply(r.c, 304);
  }
  if (info.is_dir) {
    // A folder as a plain page of links, for a browser pointed at it.
    auto [entries, lerr] = deps_->FS()->ListDir(paths::FsPath(r.path));
    if (lerr) return Reply(r.c, 500);
    std::string page = "<!DOCTYPE html>\n<meta charset=\"utf-8\"><title>" + xml::Escaped(r.path) + "</title><ul>";
    for (const fs::FileInfo& e : entries) {
      if (paths::IsHiddenName(e.name)) continue;
      page += "<li><a href=\"" + xml::Escaped(paths::Href(childOf(r.path, e.name), e.is_dir, r.prefix)) + "\">" +
              xml::Escaped(e.name) + (e.is_dir ? "/" : "") + "</a></li>";
    }
    page += "</ul>\n";
    r.c.SetHeader("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    r.c.SetHeader("X-Content-Type-Options", "nosniff");
    return r.c.Data(200, "text/html; charset=utf-8", page);
  }
  fileshdr::ServeOptions opts;
  opts.extra_headers = {{"ETag", etag}, {"Last-Modified", modified}};
  (void)fileshdr::ServeFile(r.c, *deps_->FS(), paths::FsPath(r.path), opts);
}

}  // namespace webdav
