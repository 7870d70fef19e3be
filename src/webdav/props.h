// The properties of a resource as PROPFIND reports them: the live ones
// computed from the file system and the locks, the dead ones from
// DeadProps, written into a multistatus reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/fs/fs.h"
#include "src/webdav/dead_props.h"
#include "src/webdav/locks.h"
#include "src/webdav/xml.h"

namespace webdav::props {

using Name = DeadProps::Name;

// The entity tag GET, PUT and PROPFIND give a file or folder: its size and
// modification time, quoted.
std::string ETagOf(const fs::FileInfo& info);
// The modification time as an HTTP date (Last-Modified, getlastmodified).
std::string HTTPDate(const fs::FileInfo& info);
// The media type a file's name suggests; application/octet-stream otherwise.
std::string ContentTypeOf(const std::string& name);

// Whether {ns}name is a property the server computes (and so refuses to
// set or remove).
bool IsLive(const Name& n);

// What a PROPFIND asks for.
struct Query {
  enum class Mode { All, Names, Some } mode = Mode::All;
  std::vector<Name> names;  // Some: the properties; All: those to include beyond allprop
};
// Reads a PROPFIND body (empty: allprop). Errors: the XML's; "not a
// propfind" for another document.
std::pair<Query, Error> ParseQuery(const xml::Node* doc);

// One resource to describe.
struct Resource {
  std::string client;  // client path
  fs::FileInfo info;
  std::string_view prefix;  // in front of hrefs (paths::Href)
};

// Appends one <D:response> for `r`. `space` is the file system's space
// (for the quota properties), nullopt when it could not be read.
void AppendResponse(std::string& out, const Resource& r, const Query& q, const DeadProps::Set& dead,
                    const std::vector<Lock>& locks, const std::optional<fs::SpaceInfo>& space);

// <D:activelock> of a lock.
std::string ActiveLock(const Lock& l, std::string_view prefix);
// The reply body of LOCK: the lock's lockdiscovery.
std::string LockReply(const Lock& l, std::string_view prefix);

// "HTTP/1.1 <code> <reason>"
std::string StatusLine(int code);

inline constexpr const char* kXMLHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

}  // namespace webdav::props
