#include "src/webdav/props.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "src/web/reason_phrase.h"
#include "src/webdav/paths.h"

namespace webdav::props {

namespace {

using xml::kDAV;

int64_t secOf(const fs::FileInfo& i) {
  if (i.mod_sec != 0 || i.mod_nsec != 0) return i.mod_sec;
  return std::chrono::duration_cast<std::chrono::seconds>(i.mod_time.time_since_epoch()).count();
}

int64_t nsecOf(const fs::FileInfo& i) {
  if (i.mod_sec != 0 || i.mod_nsec != 0) return i.mod_nsec;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(i.mod_time.time_since_epoch()).count() % 1000000000;
}

std::string isoDate(const fs::FileInfo& info) {
  time_t t = static_cast<time_t>(secOf(info));
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

constexpr std::array<const char*, 9> kLiveNames = {"creationdate",       "displayname",  "getcontentlength",
                                                   "getcontenttype",     "getetag",      "getlastmodified",
                                                   "resourcetype",       "supportedlock", "lockdiscovery"};
constexpr std::array<const char*, 2> kQuotaNames = {"quota-available-bytes", "quota-used-bytes"};

void open(std::string& out, const char* n) { out.append("<D:").append(n).append(">"); }
void close(std::string& out, const char* n) { out.append("</D:").append(n).append(">"); }
void element(std::string& out, const char* n, std::string_view text) {
  open(out, n);
  xml::AppendEscaped(out, text);
  close(out, n);
}

// Appends the live property `n` when the resource has it; false otherwise.
bool appendLive(std::string& out, const std::string& n, const Resource& r, const std::vector<Lock>& locks,
                const std::optional<fs::SpaceInfo>& space) {
  const bool dir = r.info.is_dir;
  if (n == "creationdate") {
    element(out, "creationdate", isoDate(r.info));
  } else if (n == "displayname") {
    element(out, "displayname", r.client == "/" ? "" : paths::BaseName(r.client));
  } else if (n == "getcontentlength") {
    if (dir) return false;
    element(out, "getcontentlength", std::to_string(r.info.size));
  } else if (n == "getcontenttype") {
    if (dir) return false;
    element(out, "getcontenttype", ContentTypeOf(r.client));
  } else if (n == "getetag") {
    element(out, "getetag", ETagOf(r.info));
  } else if (n == "getlastmodified") {
    element(out, "getlastmodified", HTTPDate(r.info));
  } else if (n == "resourcetype") {
    out += dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  } else if (n == "supportedlock") {
    out +=
        "<D:supportedlock>"
        "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
        "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
        "</D:supportedlock>";
  } else if (n == "lockdiscovery") {
    if (locks.empty()) {
      out += "<D:lockdiscovery/>";
    } else {
      open(out, "lockdiscovery");
      for (const Lock& l : locks) out += ActiveLock(l, r.prefix);
      close(out, "lockdiscovery");
    }
  } else if (n == "quota-available-bytes" || n == "quota-used-bytes") {
    if (!space) return false;
    element(out, n.c_str(), std::to_string(n == "quota-used-bytes" ? space->used : space->available));
  } else {
    return false;
  }
  return true;
}

void appendPropstat(std::string& out, const std::string& props, int code) {
  out += "<D:propstat><D:prop>";
  out += props;
  out += "</D:prop><D:status>";
  out += StatusLine(code);
  out += "</D:status></D:propstat>";
}

}  // namespace

std::string StatusLine(int code) {
  const char* r = web::ReasonPhrase(code);
  return "HTTP/1.1 " + std::to_string(code) + " " + (r ? r : "");
}

std::string ETagOf(const fs::FileInfo& info) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx%09llx\"", static_cast<unsigned long long>(info.size),
                static_cast<unsigned long long>(secOf(info)), static_cast<unsigned long long>(nsecOf(info)));
  return buf;
}

std::string HTTPDate(const fs::FileInfo& info) {
  time_t t = static_cast<time_t>(secOf(info));
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string ContentTypeOf(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".txt", "text/plain; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".xml", "application/xml"},           {".pdf", "application/pdf"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".webp", "image/webp"},
      {".mp3", "audio/mpeg"},                {".mp4", "video/mp4"},
      {".zip", "application/zip"},           {".gz", "application/gzip"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos) {
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, t] : kTypes) {
      if (ext == e) return t;
    }
  }
  return "application/octet-stream";
}

bool IsLive(const Name& n) {
  if (n.first != kDAV) return false;
  for (const char* l : kLiveNames) {
    if (n.second == l) return true;
  }
  for (const char* l : kQuotaNames) {
    if (n.second == l) return true;
  }
  return false;
}

std::pair<Query, Error> ParseQuery(const xml::Node* doc) {
  Query q;
  if (doc == nullptr) return {q, Error()};
  if (!doc->Is(kDAV, "propfind")) return {q, Error::New("not a propfind")};
  if (doc->Child("propname") != nullptr) {
    q.mode = Query::Mode::Names;
  } else if (const xml::Node* p = doc->Child("prop")) {
    q.mode = Query::Mode::Some;
    for (const auto& c : p->children) q.names.push_back({c->ns, c->name});
  } else if (doc->Child("allprop") != nullptr) {
    if (const xml::Node* inc = doc->Child("include")) {
      for (const auto& c : inc->children) q.names.push_back({c->ns, c->name});
    }
  } else {
    return {q, Error::New("a propfind without allprop, propname or prop")};
  }
  return {q, Error()};
}

void AppendResponse(std::string& out, const Resource& r, const Query& q, const DeadProps::Set& dead,
                    const std::vector<Lock>& locks, const std::optional<fs::SpaceInfo>& space) {
  out += "<D:response><D:href>";
  xml::AppendEscaped(out, paths::Href(r.client, r.info.is_dir, r.prefix));
  out += "</D:href>";
  std::string found, missing;
  switch (q.mode) {
    case Query::Mode::Names: {
      std::string scratch;
      for (const char* n : kLiveNames) {
        scratch.clear();
        if (appendLive(scratch, n, r, locks, space)) found += xml::EmptyElement(kDAV, n);
      }
      if (r.info.is_dir && space) {
        for (const char* n : kQuotaNames) found += xml::EmptyElement(kDAV, n);
      }
      for (const auto& [name, v] : dead) found += xml::EmptyElement(name.first, name.second);
      break;
    }
    case Query::Mode::All: {
      for (const char* n : kLiveNames) (void)appendLive(found, n, r, locks, space);
      for (const auto& [name, v] : dead) found += v;
      for (const Name& n : q.names) {
        if (n.first == kDAV && std::find(kQuotaNames.begin(), kQuotaNames.end(), n.second) != kQuotaNames.end()) {
          (void)appendLive(found, n.second, r, locks, space);
        }
      }
      break;
    }
    case Query::Mode::Some: {
      for (const Name& n : q.names) {
        if (n.first == kDAV && IsLive(n) && appendLive(found, n.second, r, locks, space)) continue;
        if (auto it = dead.find(n); it != dead.end()) {
          found += it->second;
          continue;
        }
        missing += xml::EmptyElement(n.first, n.second);
      }
      break;
    }
  }
  if (!found.empty() || missing.empty()) appendPropstat(out, found, 200);
  if (!missing.empty()) appendPropstat(out, missing, 404);
  out += "</D:response>";
}

std::string ActiveLock(const Lock& l, std::string_view prefix) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += l.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  out += l.infinite ? "infinity" : "0";
  out += "</D:depth>";
  if (!l.owner.empty()) out += "<D:owner>" + l.owner + "</D:owner>";
  out += "<D:timeout>Second-" + std::to_string(l.timeout) + "</D:timeout>";
  out += "<D:locktoken><D:href>" + xml::Escaped(l.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + xml::Escaped(paths::Href(l.root, false, prefix)) + "</D:href></D:lockroot>";
  out += "</D:activelock>";
  return out;
}

std::string LockReply(const Lock& l, std::string_view prefix) {
  return std::string(kXMLHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + ActiveLock(l, prefix) +
         "</D:lockdiscovery></D:prop>";
}

}  // namespace webdav::props
