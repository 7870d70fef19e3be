// SweepUploads: the start-up repair of uploads that a killed process left
// between two of its steps. Create makes the temporary file, then the
// record, then the target folder; the final chunk writes and syncs its
// bytes, updates the record, moves the file into place, then deletes the
// record; a cancel removes the file, then the record. A kill between any
// two leaves a state that no request can get out of on its own (Create
// answers 304 while the status answers 404, or the status shows a record
// whose every chunk fails). The sweep turns each of them into one of the two
// states a client deals with: resumable (record, temporary file holding at
// least the bytes the record counts, target folder) or gone (neither):
//
//   temporary file that no record names     -> the file is removed
//   record whose temporary file is missing  -> the record is dropped; its
//     data is either in place already (a final chunk killed after the move)
//     or was given up (a cancel), and a record without its file can never
//     take another chunk
//   record counting more than its file holds -> the count is lowered to the
//     file's size, so the client resends the rest
//   record whose target folder is missing   -> the folder is made, as Create
//     would have made it
//
// A record whose count reached its size while the file is still in the
// upload folder (killed before the move) is already resumable: the client's
// chunk at that offset, an empty one, makes the move; the sweep leaves it so
// that a client that lost the last reply still finds the upload it asks
// about. Nothing outside the upload folder is ever removed: a file at an
// upload's target stays whatever the record says.
#pragma once

#include <string>
#include <vector>

#include "src/errors/error.h"
#include "src/fs/fs.h"
#include "src/kvstore/kvstore_interface.h"

namespace fileshdr {

// Runs once, before the first request, so it takes no upload locks.
// `namespaces` are the store's namespaces; those named "uploads/<user>" hold
// the records (any other name is skipped).
// Errors: each problem met, in the order met, and the entry it concerns is
// left as it was: a namespace that cannot be listed (then no temporary file
// is removed, since one of its records might name it), a record that does
// not decode, a folder that cannot be listed or made, a file or record that
// cannot be removed or updated. A missing upload folder is no error.
std::vector<errors::Error> SweepUploads(kvstore::IKVStore& kv, fs::ISimpleFS& fs,
                                        const std::vector<std::string>& namespaces);

}  // namespace fileshdr
