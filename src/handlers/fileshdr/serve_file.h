// ServeFile: the administrator's download as a function of its own, so
// that every component that hands out a stored file (share links, WebDAV's
// GET) answers exactly like it: Range and multiple ranges, the type sniff,
// nosniff and the sandbox policy for pages, the body sent by the kernel.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/fs/fs.h"
#include "src/web/context.h"

namespace fileshdr {

// What a caller adds to the reply of ServeFile.
struct ServeOptions {
  // Headers of the 200 and 206 replies (e.g. ETag, Last-Modified); not of
  // the error replies.
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

// What ServeFile answered.
struct ServeResult {
  int status = 0;      // the reply's status
  bool whole = false;  // a 200 with the whole file (not a range, not an error)
};

// Replies to `c` with the file at `path` (a path of `fsys`): 200 with the
// whole file, 206 with the ranges of a Range header (If-Range sends the
// whole file). Error replies, in the API's JSON style: 404 "file does not
// exist", 400 "downloading a folder is not supported", 401 for a Range
// that cannot be served, 500 for a failing file system. A failure after
// the headers went out cuts the body short (a broken connection goes to
// the panic guard as web::WriteFault).
ServeResult ServeFile(web::Context& c, fs::ISimpleFS& fsys, const std::string& path, const ServeOptions& opts = {});

}  // namespace fileshdr
