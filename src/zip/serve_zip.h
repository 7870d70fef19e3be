// ServeZip: the whole reply of a zip download of some entries of one
// folder, for every route that offers one (the administrator's selection,
// a shared folder).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/fs/fs.h"
#include "src/web/context.h"
#include "src/zip/layout.h"

namespace zip {

// "zip: requested range not satisfiable": a Range that starts past the
// archive's end.
extern const Error ErrUnsatisfiable;

// Writes the reply for an archive of `fsPaths` (cleaned ISimpleFS paths of
// entries of one folder; see CollectEntries for the names and what is left
// out) named `archiveName` ("photos.zip"):
//   - 200 with the whole archive, or 206 with one range of it (Range, with
//     If-Range compared to the ETag); a request for several ranges gets the
//     whole archive (200), as a client resuming a download asks for one;
//     416 with Content-Range "bytes */N" (ErrUnsatisfiable) for a range past
//     the end;
//   - Content-Type application/zip, Content-Length (the exact length, known
//     before the first byte), Accept-Ranges, a strong ETag made from the
//     members' names, sizes and times, Content-Disposition attachment with
//     the name as ASCII and as UTF-8 (filename*);
//   - in the JSON error style before anything is sent: 400 for
//     ErrNoEntries, ErrNotOneFolder and ErrNameTooLong, 404 for a path
//     that does not exist, 500 for other failures.
// Returns whether a whole 200 archive went out complete (what counts as a
// download), and the failure, also recorded on the request: one of the
// errors above, or once the body has begun, the connection's failure or the
// source's (a file that changed or could not be read: ErrChanged,
// "zip: file ended early", the file system's), which cut the reply short
// (the connection closes, so a client does not take it for whole).
std::pair<bool, Error> ServeZip(web::Context& c, fs::ISimpleFS& fsys, const std::vector<std::string>& fsPaths,
                                std::string archiveName);

// The ETag of an archive of these members: a quoted digest of their names,
// kinds, sizes and modification times.
std::string ArchiveETag(const std::vector<Entry>& entries);

// The Content-Disposition value for a download named `name`: "attachment",
// an ASCII filename (other bytes, quotes, backslashes, "%" and controls
// replaced by "_") and filename*=UTF-8''percent-encoded.
std::string AttachmentDisposition(std::string_view name);

}  // namespace zip
